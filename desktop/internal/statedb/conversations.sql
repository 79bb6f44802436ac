-- The conversation of each message row (conversation_ids.cpp): conv_id is the lowest
-- rowid joined into it. subject_hash stands for the subject without reply prefixes and
-- tags (0: none), reply tells whether it had one, unlinked whether the message names no
-- Message-ID; sent_at is the message's date (NULL: none).
CREATE TABLE message_conversations (
  msg_rowid    INTEGER PRIMARY KEY,
  conv_id      INTEGER NOT NULL,
  subject_hash INTEGER NOT NULL,
  reply        INTEGER NOT NULL,
  unlinked     INTEGER NOT NULL,
  sent_at      INTEGER
);
CREATE INDEX idx_message_conversations_conv ON message_conversations(conv_id);
-- By date within a subject: a subject that many messages share (a digest, a ticket
-- system's) is looked up a few weeks at a time.
CREATE INDEX idx_message_conversations_subject ON message_conversations(subject_hash, sent_at) WHERE unlinked = 1 AND subject_hash != 0;

-- One row per conversation and folder: its newest live message there and how many it has.
CREATE TABLE conversation_heads (
  folder_uuid  TEXT NOT NULL,
  conv_id      INTEGER NOT NULL,
  msg_rowid    INTEGER NOT NULL,
  account_uuid TEXT NOT NULL,
  sent_at      INTEGER,
  members      INTEGER NOT NULL,
  PRIMARY KEY (conv_id, folder_uuid)
) WITHOUT ROWID;
-- Covering: a page deep in a folder skips entries without reading rows.
CREATE INDEX idx_conversation_heads_folder ON conversation_heads(folder_uuid, sent_at DESC, account_uuid, msg_rowid, members);

-- Where each message of a conversation is listed: its own folder and its further ones,
-- while it is not in the bin.
CREATE VIEW conversation_places AS
  SELECT m.folder_uuid AS folder_uuid, mc.conv_id AS conv_id, m.rowid AS msg_rowid,
         m.account_uuid AS account_uuid, m.sent_at AS sent_at
  FROM message_conversations mc CROSS JOIN messages m ON m.rowid = mc.msg_rowid
  WHERE m.folder_uuid IS NOT NULL AND m.deleted_seq IS NULL
  UNION ALL
  SELECT mf.folder_uuid, mc.conv_id, m.rowid, m.account_uuid, m.sent_at
  FROM message_conversations mc CROSS JOIN messages m ON m.rowid = mc.msg_rowid
    CROSS JOIN message_folders mf ON mf.msg_uuid = m.msg_uuid
  WHERE m.deleted_seq IS NULL AND mf.folder_uuid IS NOT m.folder_uuid;

-- A message that moves, goes to the bin, comes back, changes date or is purged changes
-- its conversation's rows.
CREATE TRIGGER messages_conversation_update AFTER UPDATE OF folder_uuid, deleted_seq, sent_at ON messages
WHEN (OLD.folder_uuid IS NOT NEW.folder_uuid OR OLD.deleted_seq IS NOT NEW.deleted_seq OR OLD.sent_at IS NOT NEW.sent_at)
  AND EXISTS (SELECT 1 FROM message_conversations WHERE msg_rowid = NEW.rowid)
BEGIN
  DELETE FROM conversation_heads WHERE conv_id = (SELECT conv_id FROM message_conversations WHERE msg_rowid = NEW.rowid);
  INSERT INTO conversation_heads (folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, members)
  SELECT folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, n FROM (
    SELECT p.folder_uuid, p.conv_id, p.msg_rowid, p.account_uuid, p.sent_at, count(*) OVER w AS n,
      row_number() OVER (w ORDER BY p.sent_at IS NULL, p.sent_at DESC, p.msg_rowid DESC) AS k
    FROM conversation_places p
    WHERE p.conv_id = (SELECT conv_id FROM message_conversations WHERE msg_rowid = NEW.rowid)
    WINDOW w AS (PARTITION BY p.folder_uuid)) WHERE k = 1;
END;
CREATE TRIGGER messages_conversation_delete AFTER DELETE ON messages
WHEN EXISTS (SELECT 1 FROM message_conversations WHERE msg_rowid = OLD.rowid)
BEGIN
  DELETE FROM conversation_heads WHERE conv_id = (SELECT conv_id FROM message_conversations WHERE msg_rowid = OLD.rowid);
  INSERT INTO conversation_heads (folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, members)
  SELECT folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, n FROM (
    SELECT p.folder_uuid, p.conv_id, p.msg_rowid, p.account_uuid, p.sent_at, count(*) OVER w AS n,
      row_number() OVER (w ORDER BY p.sent_at IS NULL, p.sent_at DESC, p.msg_rowid DESC) AS k
    FROM conversation_places p
    WHERE p.conv_id = (SELECT conv_id FROM message_conversations WHERE msg_rowid = OLD.rowid)
    WINDOW w AS (PARTITION BY p.folder_uuid)) WHERE k = 1;
  DELETE FROM message_conversations WHERE msg_rowid = OLD.rowid;
END;

-- A message listed in a further folder, or taken out of one.
CREATE TRIGGER message_folders_conversation_insert AFTER INSERT ON message_folders
WHEN EXISTS (SELECT 1 FROM messages m CROSS JOIN message_conversations mc ON mc.msg_rowid = m.rowid WHERE m.msg_uuid = NEW.msg_uuid)
BEGIN
  DELETE FROM conversation_heads WHERE conv_id = (SELECT mc.conv_id FROM messages m CROSS JOIN message_conversations mc ON mc.msg_rowid = m.rowid WHERE m.msg_uuid = NEW.msg_uuid);
  INSERT INTO conversation_heads (folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, members)
  SELECT folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, n FROM (
    SELECT p.folder_uuid, p.conv_id, p.msg_rowid, p.account_uuid, p.sent_at, count(*) OVER w AS n,
      row_number() OVER (w ORDER BY p.sent_at IS NULL, p.sent_at DESC, p.msg_rowid DESC) AS k
    FROM conversation_places p
    WHERE p.conv_id = (SELECT mc.conv_id FROM messages m CROSS JOIN message_conversations mc ON mc.msg_rowid = m.rowid WHERE m.msg_uuid = NEW.msg_uuid)
    WINDOW w AS (PARTITION BY p.folder_uuid)) WHERE k = 1;
END;
CREATE TRIGGER message_folders_conversation_delete AFTER DELETE ON message_folders
WHEN EXISTS (SELECT 1 FROM messages m CROSS JOIN message_conversations mc ON mc.msg_rowid = m.rowid WHERE m.msg_uuid = OLD.msg_uuid)
BEGIN
  DELETE FROM conversation_heads WHERE conv_id = (SELECT mc.conv_id FROM messages m CROSS JOIN message_conversations mc ON mc.msg_rowid = m.rowid WHERE m.msg_uuid = OLD.msg_uuid);
  INSERT INTO conversation_heads (folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, members)
  SELECT folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, n FROM (
    SELECT p.folder_uuid, p.conv_id, p.msg_rowid, p.account_uuid, p.sent_at, count(*) OVER w AS n,
      row_number() OVER (w ORDER BY p.sent_at IS NULL, p.sent_at DESC, p.msg_rowid DESC) AS k
    FROM conversation_places p
    WHERE p.conv_id = (SELECT mc.conv_id FROM messages m CROSS JOIN message_conversations mc ON mc.msg_rowid = m.rowid WHERE m.msg_uuid = OLD.msg_uuid)
    WINDOW w AS (PARTITION BY p.folder_uuid)) WHERE k = 1;
END;
