-- The state database at schema version 10. Run as one script inside one transaction on
-- a file without tables; the caller stamps schema_meta afterwards.

CREATE TABLE schema_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE log_apply_state (
  id                  INTEGER PRIMARY KEY CHECK (id = 1),
  last_applied_seq    INTEGER NOT NULL DEFAULT 0,
  last_chain_hash     BLOB,
  snapshot_supersedes INTEGER NOT NULL DEFAULT 0,
  snapshot_uuid       TEXT
);

CREATE TABLE kdf_params (
  id          INTEGER PRIMARY KEY CHECK (id = 1),
  version     INTEGER NOT NULL,
  time_cost   INTEGER NOT NULL,
  memory_kib  INTEGER NOT NULL,
  parallelism INTEGER NOT NULL,
  salt        BLOB NOT NULL
);

CREATE TABLE object_push_state (
  object_uuid    TEXT PRIMARY KEY,
  state          INTEGER NOT NULL,
  size           INTEGER NOT NULL DEFAULT 0,
  record_uuid    TEXT,
  pending_record TEXT,
  seq            INTEGER
);

CREATE INDEX idx_object_push_record ON object_push_state(record_uuid);

CREATE TABLE chain_head (
  id               INTEGER PRIMARY KEY CHECK (id = 1),
  seq              INTEGER NOT NULL DEFAULT 0,
  chain_hash       BLOB,
  highest_seen_seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE devices (
  device_id         TEXT PRIMARY KEY,
  name              TEXT,
  pub_key           BLOB NOT NULL,
  added_seq         INTEGER NOT NULL,
  revoked_seq       INTEGER,
  last_modified_seq INTEGER NOT NULL,
  linked_at         INTEGER
);

CREATE TABLE accounts (
  account_uuid      TEXT PRIMARY KEY,
  display_name      TEXT,
  login_email       TEXT,
  provider          TEXT,
  host              TEXT,
  port              INTEGER,
  requires_app_pw   INTEGER NOT NULL DEFAULT 0,
  added_seq         INTEGER NOT NULL,
  deleted_seq       INTEGER,
  last_modified_seq INTEGER NOT NULL
);

CREATE TABLE credentials (
  credential_uuid   TEXT PRIMARY KEY,
  account_uuid      TEXT NOT NULL,
  credential_type   TEXT NOT NULL CHECK (credential_type IN ('imap_password', 'app_password', 'oauth_refresh_token', 'device_local_secret')),
  secret_ciphertext BLOB NOT NULL,
  device_id         TEXT,
  added_seq         INTEGER NOT NULL,
  revoked_seq       INTEGER,
  last_modified_seq INTEGER NOT NULL
);

CREATE TABLE mail_folders (
  folder_uuid       TEXT PRIMARY KEY,
  account_uuid      TEXT NOT NULL,
  parent_uuid       TEXT,
  name              TEXT NOT NULL,
  deleted_seq       INTEGER,
  last_modified_seq INTEGER NOT NULL
);

CREATE TABLE messages (
  msg_uuid          TEXT PRIMARY KEY,
  account_uuid      TEXT NOT NULL,
  folder_uuid       TEXT,
  rfc822_message_id TEXT,
  subject           TEXT,
  sender            TEXT,
  snippet           TEXT,
  sent_at           INTEGER,
  size_ciphertext   INTEGER NOT NULL,
  has_attachment    INTEGER NOT NULL DEFAULT 0,
  deleted_seq       INTEGER,
  last_modified_seq INTEGER NOT NULL,
  sender_addr       TEXT,
  sender_domain     TEXT,
  rule_id           TEXT,
  binned_at         INTEGER,
  retention_exempt  INTEGER NOT NULL DEFAULT 0,
  provider_uid      INTEGER,
  uidvalidity       INTEGER,
  content_digest    TEXT,
  content_size      INTEGER,
  deleted_at        INTEGER,
  flags             TEXT
);

CREATE TABLE message_folders (
  msg_uuid          TEXT NOT NULL,
  folder_uuid       TEXT NOT NULL,
  last_modified_seq INTEGER NOT NULL,
  PRIMARY KEY (msg_uuid, folder_uuid)
) WITHOUT ROWID;

CREATE TABLE message_parts (
  part_uuid         TEXT PRIMARY KEY,
  msg_uuid          TEXT NOT NULL,
  content_type      TEXT,
  filename          TEXT,
  size              INTEGER,
  last_modified_seq INTEGER NOT NULL
);

CREATE TABLE message_labels (
  msg_uuid          TEXT NOT NULL,
  label             TEXT NOT NULL,
  last_modified_seq INTEGER NOT NULL,
  PRIMARY KEY (msg_uuid, label)
);

CREATE TABLE sync_cursors (
  account_uuid      TEXT NOT NULL,
  folder_uuid       TEXT NOT NULL DEFAULT '',
  uidvalidity       INTEGER,
  uid_next          INTEGER,
  history_id        TEXT,
  last_modified_seq INTEGER NOT NULL,
  PRIMARY KEY (account_uuid, folder_uuid)
);

CREATE TABLE file_folders (
  folder_uuid       TEXT PRIMARY KEY,
  parent_uuid       TEXT,
  name              TEXT NOT NULL,
  deleted_seq       INTEGER,
  last_modified_seq INTEGER NOT NULL
);

CREATE TABLE files (
  file_uuid         TEXT PRIMARY KEY,
  folder_uuid       TEXT,
  name              TEXT NOT NULL,
  mime              TEXT,
  size_ciphertext   INTEGER NOT NULL,
  created_at        INTEGER NOT NULL,
  updated_at        INTEGER NOT NULL,
  deleted_seq       INTEGER,
  last_modified_seq INTEGER NOT NULL,
  content_hash      TEXT,
  deleted_at        INTEGER
);

CREATE TABLE retention_rules (
  rule_id           TEXT PRIMARY KEY,
  name              TEXT NOT NULL DEFAULT '',
  enabled           INTEGER NOT NULL DEFAULT 1,
  max_age_days      INTEGER NOT NULL DEFAULT 0,
  sender_kind       TEXT NOT NULL DEFAULT '',
  sender_value      TEXT NOT NULL DEFAULT '',
  folders           TEXT NOT NULL DEFAULT '',
  created_device_id TEXT NOT NULL DEFAULT '',
  created_at        INTEGER NOT NULL DEFAULT 0,
  last_modified_seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE retention_config (
  id                INTEGER PRIMARY KEY CHECK (id = 1),
  grace_days        INTEGER NOT NULL DEFAULT 30,
  last_modified_seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE purge_config (
  id                INTEGER PRIMARY KEY CHECK (id = 1),
  enabled           INTEGER NOT NULL DEFAULT 0,
  older_than_days   INTEGER NOT NULL DEFAULT 90,
  last_modified_seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE retention_audit (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id    TEXT NOT NULL DEFAULT '',
  rule_name  TEXT NOT NULL DEFAULT '',
  n_messages INTEGER NOT NULL DEFAULT 0,
  n_bytes    INTEGER NOT NULL DEFAULT 0,
  at         INTEGER NOT NULL DEFAULT 0
);

-- Device-local: which archived message each UID of a mailbox is, as this device's runs
-- met them (msg_uuid), or why it is not archived (reason "refused" or "too_large").
CREATE TABLE mailbox_uids (
  account_uuid TEXT NOT NULL,
  mailbox      TEXT NOT NULL,
  uidvalidity  INTEGER NOT NULL,
  uid          INTEGER NOT NULL,
  msg_uuid     TEXT NOT NULL DEFAULT '',
  reason       TEXT NOT NULL DEFAULT '',
  size         INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_uuid, mailbox, uidvalidity, uid)
);

-- Device-local: from which UID on mailbox_uids holds every UID this device's runs met
-- under the mailbox's UIDVALIDITY.
CREATE TABLE mailbox_tracking (
  account_uuid TEXT NOT NULL,
  mailbox      TEXT NOT NULL,
  uidvalidity  INTEGER NOT NULL,
  from_uid     INTEGER NOT NULL,
  PRIMARY KEY (account_uuid, mailbox)
);

-- Device-local: the last completeness check of each mailbox.
CREATE TABLE mailbox_completeness (
  account_uuid   TEXT NOT NULL,
  mailbox        TEXT NOT NULL,
  uidvalidity    INTEGER NOT NULL DEFAULT 0,
  server_count   INTEGER NOT NULL DEFAULT 0,
  missing        INTEGER NOT NULL DEFAULT 0,
  refused        INTEGER NOT NULL DEFAULT 0,
  too_large      INTEGER NOT NULL DEFAULT 0,
  not_fetched    INTEGER NOT NULL DEFAULT 0,
  checked_at     INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_uuid, mailbox)
);

-- Full-text rows are keyed by the rowid of their messages row. Texts are folded by the
-- program before they are indexed (and so are searches), so the tokenizer only splits.
CREATE VIRTUAL TABLE messages_fts USING fts5(
  msg_uuid UNINDEXED,
  subject,
  sender,
  snippet,
  tokenize = 'unicode61 remove_diacritics 0'
);

-- The device's own index of message text (bodies, recipients, attachments). It keeps
-- no copy of the text; its rows share the rowids of the message rows, so a search can
-- read both full-text tables by rowid range. message_text_docs has one row per rowid
-- the index used. state: 1 indexed, 2 the message could not be read, 3 the message
-- was purged (msg_uuid NULL; its entries stay unreachable and its rowid is never given
-- to another message). New message rows are numbered above every rowid here.
CREATE TABLE message_text_docs (
  msg_rowid    INTEGER PRIMARY KEY,
  msg_uuid     TEXT UNIQUE,
  state        INTEGER NOT NULL DEFAULT 1,
  text_bytes   INTEGER NOT NULL DEFAULT 0,
  failed_parts INTEGER NOT NULL DEFAULT 0,
  links        INTEGER NOT NULL DEFAULT 1
);

-- The Message-IDs each message answers (In-Reply-To, References), read with its text
-- (links = 1 in its doc row; 0 for text indexed before they were read).
CREATE TABLE message_refs (
  msg_rowid INTEGER NOT NULL,
  ref       TEXT NOT NULL,
  PRIMARY KEY (msg_rowid, ref)
) WITHOUT ROWID;
CREATE INDEX idx_message_refs_ref ON message_refs(ref);

-- Every word the device's text index holds (or held), so that a search for the start
-- of a word can name the words it may end in.
CREATE TABLE text_terms (term TEXT PRIMARY KEY) WITHOUT ROWID;

-- Text indexed while archiving, before the message's record was applied: moved into
-- the index when its row arrives.
CREATE TABLE message_text_pending (
  msg_uuid     TEXT PRIMARY KEY,
  to_addr      TEXT NOT NULL,
  cc_addr      TEXT NOT NULL,
  filenames    TEXT NOT NULL,
  body         TEXT NOT NULL,
  state        INTEGER NOT NULL,
  text_bytes   INTEGER NOT NULL,
  failed_parts INTEGER NOT NULL,
  refs         TEXT NOT NULL DEFAULT ''
);

CREATE VIRTUAL TABLE messages_text USING fts5(
  to_addr,
  cc_addr,
  filenames,
  body,
  content = '',
  columnsize = 0,
  tokenize = 'unicode61 remove_diacritics 0'
);

CREATE INDEX idx_messages_folder ON messages(folder_uuid, sent_at DESC);
CREATE INDEX idx_messages_account ON messages(account_uuid, sent_at DESC);
CREATE INDEX idx_files_folder ON files(folder_uuid, name);
CREATE INDEX idx_files_hash ON files(content_hash) WHERE content_hash IS NOT NULL AND deleted_seq IS NULL;
CREATE INDEX idx_devices_active ON devices(revoked_seq) WHERE revoked_seq IS NULL;
CREATE INDEX idx_messages_sender_domain ON messages(sender_domain) WHERE deleted_seq IS NULL;
CREATE INDEX idx_messages_rule_binned ON messages(binned_at) WHERE rule_id IS NOT NULL AND deleted_seq IS NOT NULL;
CREATE INDEX idx_messages_binned ON messages(deleted_seq) WHERE deleted_seq IS NOT NULL;
CREATE INDEX idx_messages_account_folder ON messages(account_uuid, folder_uuid, sent_at DESC);
CREATE INDEX idx_messages_message_id ON messages(account_uuid, rfc822_message_id);
CREATE INDEX idx_messages_digest ON messages(account_uuid, content_digest) WHERE content_digest IS NOT NULL;
CREATE INDEX idx_message_folders_folder ON message_folders(folder_uuid, msg_uuid);
CREATE INDEX idx_messages_folder_live ON messages(folder_uuid, sent_at DESC) WHERE deleted_seq IS NULL;

INSERT INTO log_apply_state (id) VALUES (1);
INSERT INTO chain_head (id, seq) VALUES (1, 0);
INSERT INTO retention_config (id, grace_days) VALUES (1, 30);
INSERT INTO purge_config (id) VALUES (1);
