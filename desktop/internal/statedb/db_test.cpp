/*
 * Checks that opening, migrating, resetting and sharing the state database leave exactly the
 * schema, rows and error texts expected. Old files are built with raw SQL before DB::Open sees
 * them, so Open has to do the whole upgrade or refuse the file. Results are then read back through
 * a connection from Acquire as text, one line per row with columns split by "|", or through the DB
 * methods themselves. The catalogue of a newly created file is the yardstick: migrated, reset and
 * half-reset files all have to end up equal to it. Each test works in its own temporary folder, so
 * no state passes between them.
 */
#include "desktop/internal/statedb/db.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/testing.h"
#include "desktop/internal/statedb/sql_testing.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Tx;
namespace {

using base::testing::FailedWithText;
using testutil::Catalogue;
using testutil::FileBytes;
using testutil::RawExec;
using testutil::TempDir;

// Returns the whole text of a test data file. The SQL comes back as a string so that callers can
// append rows or changes to it and run both in one go, before DB::Open first touches the file.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VL_STATEDB_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Pins down what a new file holds before anything is stored. A seeded default that changes has to
// change here and in the migration and reset tests, which expect the same rows.
TEST(OpenTest, FreshFileHasSchemaAndOnlySeededRows) {
  TempDir dir;
  std::string path = dir.Path("state.db");
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
  Conn c = db->Acquire();
  // There is no WHERE clause, so this also requires schema_version to be the only key in a new
  // file.
  EXPECT_EQ(testutil::Dump(c, "SELECT key, value FROM schema_meta"),
            "schema_version|" + std::string(kSchemaVersion) + "\n");
  EXPECT_EQ(testutil::Dump(c, "PRAGMA page_size"), "16384\n");
  // The single-row tables are read with SELECT *, so the expected text fixes the number and order
  // of their columns as well as the seeded values. The leading 1 is the row's id.
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM log_apply_state"), "1|0|NULL|0|NULL\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM chain_head"), "1|0|NULL|0\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM retention_config"), "1|30|0\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM purge_config"), "1|0|90|0\n");
  for (const char* table :
       {"kdf_params", "object_push_state", "devices", "accounts", "credentials", "mail_folders",
        "messages", "message_parts", "message_labels", "sync_cursors", "file_folders", "files",
        "retention_rules", "retention_audit", "messages_fts"}) {
    // The query fails for a table that does not exist, so a count of 0 shows both that the table
    // was created and that nothing was seeded into it.
    EXPECT_EQ(testutil::Dump(c, std::string("SELECT count(*) FROM ") + table), "0\n") << table;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Ties the migration steps to the schema of new files. A table, column or index added for new
// files but not to a migration step, or the other way round, makes the two catalogues differ.
TEST(OpenTest, OldVersionsMigrateToTheFreshCatalogue) {
  TempDir dir;
  std::string fresh_path = dir.Path("fresh.db");
  std::string fresh;
  {
    VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(fresh_path));
    Conn c = db->Acquire();
    fresh = Catalogue(c);
  }
  // Names two indexes outright, because the comparison below would still pass if both new and
  // migrated files lacked them.
  ASSERT_NE(fresh.find("idx_messages_rule_binned"), std::string::npos);
  ASSERT_NE(fresh.find("idx_messages_binned"), std::string::npos);
  // These are the versions with a migration path. Version 1 is refused, which
  // RefusesUnsupportedFilesWithoutChangingThem checks.
  for (const char* version : {"2", "3", "4", "5", "6"}) {
    SCOPED_TRACE(std::string("version ") + version);
    std::string path = dir.Path(std::string("v") + version + ".db");
    // The old file is complete on disk before DB::Open runs, so Open takes the upgrade path and
    // does not create a new schema.
    RawExec(path, Fixture(std::string("v") + version + ".sql"));
    VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
    Conn c = db->Acquire();
    EXPECT_EQ(Catalogue(c), fresh);
    // Migrated files keep the page size they were made with.
    EXPECT_EQ(testutil::Dump(c, "PRAGMA page_size"), "4096\n");
  }
}

// The highest sequence a device was given starts, on a migrated file, at the further of
// its chain head and its apply cursor, and only goes up.
TEST(OpenTest, MigrationStartsTheHighestSeenSequenceAtTheHeadOrCursor) {
  TempDir dir;
  std::string path = dir.Path("v6.db");
  // Head and cursor are set apart on purpose: with 12 and 15 the migrated value has to be 15.
  // Taking the chain head alone would give 12.
  RawExec(path, Fixture("v6.sql") + R"(
    UPDATE chain_head SET seq = 12, chain_hash = x'0c';
    UPDATE log_apply_state SET last_applied_seq = 15, last_chain_hash = x'0f';
  )");
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
  auto ctx = base::Context::Background();
  VL_ASSERT_OK_AND_ASSIGN(uint64_t seen, db->HighestSeen(ctx));
  EXPECT_EQ(seen, 15u);
  // Neither 11 noted here nor the 3 passed to Advance is above 15, so both calls have to leave the
  // value where it is.
  VL_ASSERT_OK(db->NoteSeen(ctx, 11));
  VL_ASSERT_OK(db->Advance(ctx, base::Bytes{1}, 3));
  VL_ASSERT_OK_AND_ASSIGN(seen, db->HighestSeen(ctx));
  EXPECT_EQ(seen, 15u);
  // 40 is above 15, so this time the value moves. Without this step a value that never changes at
  // all would pass.
  VL_ASSERT_OK(db->NoteSeen(ctx, 40));
  VL_ASSERT_OK_AND_ASSIGN(seen, db->HighestSeen(ctx));
  EXPECT_EQ(seen, 40u);
}

TEST(OpenTest, VersionTwoBackfillsSenderAddresses) {
  TempDir dir;
  std::string path = dir.Path("v2.db");
  // The four senders cover a display name with the address in angle brackets, text without an
  // address, NULL, and a bare address.
  RawExec(path, Fixture("v2.sql") + R"(
    INSERT INTO messages (msg_uuid, account_uuid, sender, size_ciphertext, last_modified_seq)
    VALUES ('m1', 'a', 'Ann Example <Ann@Example.COM>', 10, 1),
           ('m2', 'a', 'no address here', 10, 2),
           ('m3', 'a', NULL, 10, 3),
           ('m4', 'a', 'bob@example.org', 10, 4);
    INSERT INTO files (file_uuid, name, size_ciphertext, created_at, updated_at, last_modified_seq)
    VALUES ('f1', 'a.txt', 5, 1, 1, 5);
  )");
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
  Conn c = db->Acquire();
  // The address is taken out of the brackets and lower-cased, and the domain is the part after the
  // @. Where no address is found both columns are NULL, not empty strings.
  EXPECT_EQ(testutil::Dump(c,
                           "SELECT msg_uuid, sender_addr, sender_domain, retention_exempt, "
                           "provider_uid FROM messages ORDER BY msg_uuid"),
            "m1|ann@example.com|example.com|0|NULL\n"
            "m2|NULL|NULL|0|NULL\n"
            "m3|NULL|NULL|0|NULL\n"
            "m4|bob@example.org|example.org|0|NULL\n");
  // The migration adds the column but has no hash for a file stored earlier, so NULL stands for
  // not known.
  EXPECT_EQ(testutil::Dump(c, "SELECT file_uuid, content_hash FROM files"), "f1|NULL\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM retention_config"), "1|30|0\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM purge_config"), "1|0|90|0\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT value FROM schema_meta"), std::string(kSchemaVersion) + "\n");
}

// Also: texts indexed before search folded them are folded by the migration.
TEST(OpenTest, MigrationRekeysOldFullTextRows) {
  TempDir dir;
  std::string path = dir.Path("v5.db");
  // An older program let the index pick its own rowids.
  RawExec(path, Fixture("v5.sql") + R"(
    INSERT INTO messages (rowid, msg_uuid, account_uuid, subject, size_ciphertext, last_modified_seq)
    VALUES (7, 'm1', 'a', 'hello world', 10, 1), (9, 'm2', 'a', 'Łódź Straße', 10, 2);
    INSERT INTO messages_fts (rowid, msg_uuid, subject, sender, snippet)
    VALUES (1, 'm1', 'hello world', '', ''), (2, 'm2', 'Łódź Straße', '', ''),
           (3, 'gone', 'x', '', '');
  )");
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
  // The query differs from the stored subject in case, accents and the spelling of ß. It matches
  // only if both sides were folded: "Łódź Straße" and "LODZ strasse" both become "lodz strasse".
  VL_ASSERT_OK_AND_ASSIGN(auto found,
                          db->Search(base::Context::Background(), "LODZ strasse", 10, 0));
  ASSERT_EQ(found.Messages.size(), 1u);
  EXPECT_EQ(found.Messages[0].UUID, "m2");
  Conn c = db->Acquire();
  EXPECT_EQ(testutil::Dump(c, "SELECT rowid, msg_uuid, subject FROM messages_fts ORDER BY rowid"),
            "7|m1|hello world\n9|m2|lodz strasse\n");
  // MATCH goes through the index's terms, while the query above reads the stored columns. This
  // shows that the terms too now lead to rowid 7.
  EXPECT_EQ(testutil::Dump(c, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'hello'"),
            "7\n");
}

// An upgraded archive lists its folders by conversation at once.
TEST(OpenTest, MigrationGivesEveryMessageItsConversation) {
  TempDir dir;
  std::string path = dir.Path("v5.db");
  RawExec(path, Fixture("v5.sql") + R"(
    INSERT INTO messages (rowid, msg_uuid, account_uuid, folder_uuid, subject, sent_at,
                          size_ciphertext, last_modified_seq)
    VALUES (1, 'm1', 'a', 'INBOX', 'Plan', 1000, 10, 1),
           (2, 'm2', 'a', 'INBOX', 'Re: Plan', 2000, 10, 2),
           (3, 'm3', 'a', 'INBOX', 'Other', 1500, 10, 3),
           (4, 'm4', 'a', 'Sent', 'Re: Plan', 3000, 10, 4);
  )");
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
  VL_ASSERT_OK_AND_ASSIGN(auto inbox,
                          db->ListConversations(base::Context::Background(), "INBOX", 10, 0));
  // INBOX holds three messages but two conversations. The one with m2 comes first because its
  // newest message was sent at 2000, against 1500 for m3. Its count is 2, since m4 lies in Sent.
  EXPECT_EQ(inbox.Total, 2);
  ASSERT_EQ(inbox.Rows.size(), 2u);
  EXPECT_EQ(inbox.Rows[0].Newest.UUID, "m2");
  EXPECT_EQ(inbox.Rows[0].Count, 2);
  EXPECT_EQ(inbox.Rows[1].Newest.UUID, "m3");
  Conn c = db->Acquire();
  // Conversations span folders: m4 in Sent has the same conv_id as m1 and m2. In this data the id
  // equals the rowid of the conversation's first message, 1 or 3.
  EXPECT_EQ(testutil::Dump(c, "SELECT msg_rowid, conv_id FROM message_conversations ORDER BY 1"),
            "1|1\n2|1\n3|3\n4|1\n");
  // There is one head for each folder and conversation, pointing at the newest message in that
  // folder. Conversation 1 thus appears twice, as message 2 with two members in INBOX and as
  // message 4 with one in Sent.
  EXPECT_EQ(testutil::Dump(c,
                           "SELECT folder_uuid, msg_rowid, members FROM conversation_heads "
                           "ORDER BY 1, 2"),
            "INBOX|2|2\nINBOX|3|1\nSent|4|1\n");
}

// A file that cannot be used has to be left byte for byte as it was, since it may belong to a
// newer version or to another program. The "later version" case has a valid version 6 schema with
// only the number changed, so the number alone has to cause the refusal.
TEST(OpenTest, RefusesUnsupportedFilesWithoutChangingThem) {
  struct Case {
    const char* name;
    std::string setup;  // SQL run on a new file, or "" for raw bytes below
    // Written as the entire file when setup is empty, for content that SQL could not produce.
    std::string raw;
    std::string error;  // expected text with PATH for the file's path
  } cases[] = {
      {"version 1",
       "CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO schema_meta VALUES ('schema_version', '1');",
       "",
       "statedb: on-disk schema version \"1\" != supported \"" + std::string(kSchemaVersion) +
           "\" (no migration path)"},
      {"a later version", Fixture("v6.sql") + "UPDATE schema_meta SET value = '99';", "",
       "statedb: on-disk schema version \"99\" != supported \"" + std::string(kSchemaVersion) +
           "\" (no migration path)"},
      {"no version row", "CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
       "", "statedb: read schema version: no schema_version row"},
      {"another program's database",
       "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
       "INSERT INTO notes VALUES (1, 'keep me');",
       "", "statedb: probe schema: the file holds table \"notes\" of another program"},
      {"not a database", "", std::string(8192, 'x'),
       "statedb: open \"PATH\": file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path("state.db");
    if (!c.setup.empty()) {
      RawExec(path, c.setup);
    } else {
      std::ofstream(path, std::ios::binary) << c.raw;
    }
    // Taken after the setup and before DB::Open, so any difference later comes from Open.
    std::string before = FileBytes(path);
    std::string want = c.error;
    // The temporary path is known only at run time, so it is put in here. Texts without the marker
    // are compared as they stand.
    if (auto p = want.find("PATH"); p != std::string::npos) want.replace(p, 4, path);
    EXPECT_THAT(DB::Open(path), FailedWithText(want));
    EXPECT_EQ(FileBytes(path), before);
    // In WAL mode SQLite writes changes to this side file first, so comparing the main file alone
    // could miss a write.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}

TEST(OpenTest, UnopenablePathFailsWithThePath) {
  TempDir dir;
  std::string path = dir.Path("folder");
  // A folder exists at the path but cannot be opened as a database file, so the failure comes from
  // opening and not from a missing parent.
  std::filesystem::create_directory(path);
  auto db = DB::Open(path);
  ASSERT_FALSE(db.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason after
  // the path is left open because it comes from below this layer.
  EXPECT_EQ(db.error().Text().rfind("statedb: open \"" + path + "\": ", 0), 0u)
      << db.error().Text();
}

TEST(OpenTest, ReopeningCurrentVersionLeavesFileAlone) {
  TempDir dir;
  std::string path = dir.Path("state.db");
  { VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path)); }
  // Read once the first handle has gone out of scope, so that the bytes compared are those of a
  // closed database on both sides.
  std::string before = FileBytes(path);
  { VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path)); }
  EXPECT_EQ(FileBytes(path), before);
}

TEST(ResetTest, EmptiesBackToFreshSchema) {
  TempDir dir;
  std::string path = dir.Path("state.db");
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
  std::string fresh;
  {
    // The inner scope gives the connection back before Reset is called. No test here calls a DB
    // method on a thread that still holds a connection; keep to that order when adding steps.
    Conn c = db->Acquire();
    fresh = Catalogue(c);
    // Every seeded row gets values other than its defaults, so a reset that only deleted messages
    // would be noticed. The table "stray" is not part of the schema and shows, through the
    // catalogue, that unknown tables go as well.
    VL_ASSERT_OK(c.Exec(R"(
      UPDATE log_apply_state SET last_applied_seq = 9, last_chain_hash = x'01';
      UPDATE chain_head SET seq = 9, chain_hash = x'02', highest_seen_seq = 9;
      UPDATE retention_config SET grace_days = 3;
      UPDATE purge_config SET enabled = 1, older_than_days = 5;
      INSERT INTO messages (msg_uuid, account_uuid, size_ciphertext, last_modified_seq)
        VALUES ('m', 'a', 1, 1);
      INSERT INTO messages_fts (rowid, msg_uuid, subject, sender, snippet)
        VALUES (1, 'm', 'hello', '', '');
      CREATE TABLE stray (x);
    )"));
  }
  VL_ASSERT_OK(db->Reset(base::Context::Background()));
  Conn c = db->Acquire();
  EXPECT_EQ(Catalogue(c), fresh);
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM log_apply_state"), "1|0|NULL|0|NULL\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM chain_head"), "1|0|NULL|0\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM retention_config"), "1|30|0\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT * FROM purge_config"), "1|0|90|0\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT count(*) FROM messages_fts"), "0\n");
  EXPECT_EQ(testutil::Dump(c, "SELECT count(*) FROM messages"), "0\n");
}

// Without schema_meta the file has no version to read, much like another program's database, which
// Open refuses. Here Open has to recognise the remaining tables as its own and finish the job, so
// the leftover message must be gone too.
TEST(ResetTest, InterruptedResetIsFinishedByOpen) {
  TempDir dir;
  std::string path = dir.Path("state.db");
  std::string fresh;
  {
    VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
    Conn c = db->Acquire();
    fresh = Catalogue(c);
    // A reset that stopped after the full-text table and schema_meta were dropped.
    VL_ASSERT_OK(
        c.Exec("DROP TABLE messages_fts; DROP TABLE schema_meta;"
               "INSERT INTO messages (msg_uuid, account_uuid, size_ciphertext, "
               "last_modified_seq) VALUES ('m', 'a', 1, 1);"));
  }
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
  Conn c = db->Acquire();
  EXPECT_EQ(Catalogue(c), fresh);
  EXPECT_EQ(testutil::Dump(c, "SELECT count(*) FROM messages"), "0\n");
}

// A database keeps the rows of the archive it is bound to and of one that never
// recorded an archive; it starts empty for another archive, or for one just created.
TEST(ResetTest, BindingToAnotherArchiveEmptiesTheDatabase) {
  const auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    const char* before;  // recorded archive, "" for none
    const char* bind;
    // Passed to BindArchive to say that the archive was just created. Rows already present cannot
    // belong to such an archive, so they go even when no archive was recorded.
    bool fresh;
    bool emptied;
  } cases[] = {
      {"none recorded is adopted", "", "arch-a", false, false},
      {"same archive", "arch-a", "arch-a", false, false},
      {"another archive", "arch-a", "arch-b", false, true},
      {"an archive just created", "", "arch-a", true, true},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(dir.Path("state.db")));
    if (*tc.before != 0) VL_ASSERT_OK(db->BindArchive(ctx, tc.before));
    // This device is the row whose fate is checked: it is still there after an adopting or
    // repeated bind, and gone after one that empties the database.
    VL_ASSERT_OK(db->SeedRootDevice(ctx, "dev-old", base::Bytes(32, 7), "old"));
    VL_ASSERT_OK_AND_ASSIGN(bool emptied, db->BindArchive(ctx, tc.bind, tc.fresh));
    EXPECT_EQ(emptied, tc.emptied) << tc.name;
    EXPECT_EQ(db->AnchorDevices(ctx)->size(), tc.emptied ? 0u : 1u) << tc.name;
    // The new id is recorded even when the rows were dropped. As a reset forgets the archive, the
    // id has to be stored after the emptying, not before.
    EXPECT_EQ(*db->ArchiveID(ctx), tc.bind) << tc.name;
  }
  TempDir dir;
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(dir.Path("state.db")));
  VL_ASSERT_OK(db->BindArchive(ctx, "arch-a"));
  VL_ASSERT_OK(db->Reset(ctx));
  EXPECT_EQ(*db->ArchiveID(ctx), "") << "a reset forgets the archive";
}

// What the device notes about its archive (when it was created, why its last session
// ended) outlives a restart and is forgotten with the archive.
TEST(ResetTest, ArchiveNotesOutliveReopeningAndEndWithTheArchive) {
  const auto ctx = base::Context::Background();
  TempDir dir;
  {
    VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(dir.Path("state.db")));
    VL_ASSERT_OK(db->BindArchive(ctx, "arch-a"));
    EXPECT_EQ(*db->ArchiveCreatedAt(ctx), 0) << "unknown until the server tells it";
    EXPECT_EQ(*db->SessionEnded(ctx), "");
    VL_ASSERT_OK(db->SetArchiveCreatedAt(ctx, 1709600000));
    VL_ASSERT_OK(db->SetSessionEnded(ctx, "device_removed"));
  }
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(dir.Path("state.db")));
  EXPECT_EQ(*db->ArchiveCreatedAt(ctx), 1709600000);
  EXPECT_EQ(*db->SessionEnded(ctx), "device_removed");
  VL_ASSERT_OK(db->SetSessionEnded(ctx, ""));
  EXPECT_EQ(*db->SessionEnded(ctx), "") << "an empty reason forgets it";
  // The reason was just cleared, so it is set again to give the bind to "arch-b" something to
  // forget.
  VL_ASSERT_OK(db->SetSessionEnded(ctx, "password_changed"));
  VL_ASSERT_OK_AND_ASSIGN(bool emptied, db->BindArchive(ctx, "arch-a"));
  EXPECT_FALSE(emptied);
  EXPECT_EQ(*db->ArchiveCreatedAt(ctx), 1709600000) << "binding the same archive keeps them";
  VL_ASSERT_OK(db->BindArchive(ctx, "arch-b"));
  EXPECT_EQ(*db->ArchiveCreatedAt(ctx), 0) << "another archive's date is not this one's";
  EXPECT_EQ(*db->SessionEnded(ctx), "");
  // Binding to "arch-b" already cleared the date. It is set once more because the last check would
  // otherwise pass even if Reset left it alone.
  VL_ASSERT_OK(db->SetArchiveCreatedAt(ctx, 1709600000));
  VL_ASSERT_OK(db->Reset(ctx));
  EXPECT_EQ(*db->ArchiveCreatedAt(ctx), 0) << "a reset forgets it";
}

// Using a closed database has to give an error and not a crash. The text runs from the outermost
// call to the cause and shows that Reset stops at its first step. Closing a second time counts as
// success.
TEST(DBTest, ClosedDatabaseFailsCleanly) {
  TempDir dir;
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(dir.Path("state.db")));
  VL_ASSERT_OK(db->Close());
  EXPECT_THAT(db->Reset(base::Context::Background()),
              FailedWithText("statedb reset: disable foreign keys: statedb: database is closed"));
  VL_EXPECT_OK(db->Close());
}

TEST(DBTest, TransactionsOfManyThreadsDoNotInterleave) {
  TempDir dir;
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(dir.Path("state.db")));
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  // Failures are counted here and checked once after the joins, so the worker threads need no test
  // macros. The counter is atomic because all of them may raise it.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Connection and transaction are taken anew in each round, giving the threads 800 chances
        // to get between each other's read and write. They are destroyed in reverse order at the
        // end of the round, the transaction before its connection.
        Conn c = db->Acquire();
        auto tx = Tx::Begin(c);
        if (!tx) {
          ++failures;
          continue;
        }
        // Read-modify-write: lost updates would show if transactions interleaved.
        int64_t seq = 0;
        auto got = c.QueryRow("SELECT seq FROM chain_head WHERE id = 1", {},
                              [&](const Row& r) -> base::Status {
                                seq = r.Int(0);
                                return base::Ok();
                              });
        auto put = c.Run("UPDATE chain_head SET seq = ? WHERE id = 1", {Int(seq + 1)});
        // Commit runs only if both the read and the write worked. Otherwise the transaction ends
        // without a commit and the round counts as one failure.
        if (!got || !put || !tx->Commit()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Conn c = db->Acquire();
  // The sequence starts at 0 and each round adds 1, so 4 threads with 200 rounds must reach 800.
  // Had two transactions both read 5, both would write 6 and the total would fall short.
  EXPECT_EQ(testutil::Dump(c, "SELECT seq FROM chain_head"),
            std::to_string(kThreads * kRounds) + "\n");
}

TEST(DBTest, QueryHelperReturnsReaderErrorAndResetsStatement) {
  TempDir dir;
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(dir.Path("state.db")));
  Conn c = db->Acquire();
  VL_ASSERT_OK(
      c.Exec("INSERT INTO devices (device_id, name, pub_key, added_seq, revoked_seq, "
             "last_modified_seq) VALUES ('d1', NULL, x'00', 0, NULL, 0),"
             "('d2', NULL, x'00', 0, NULL, 0)"));
  int rows = 0;
  // Two rows are ready but the reader fails on the first. The query has to stop there, with rows
  // at 1, and hand back the reader's own error text unchanged.
  auto st = c.Query("SELECT device_id FROM devices ORDER BY device_id", {},
                    [&](const Row&) -> base::Status {
                      ++rows;
                      return base::Fail(base::Error::New("reader stop"));
                    });
  EXPECT_THAT(st, FailedWithText("reader stop"));
  EXPECT_EQ(rows, 1);
  // The statement was reset: it runs again from the start, and writes are not blocked.
  VL_EXPECT_OK(c.Run("DELETE FROM devices WHERE device_id = 'd2'"));
  // Runs the very same SQL text as the failed query, so a statement left halfway through would
  // show up as a missing first row.
  EXPECT_EQ(testutil::Dump(c, "SELECT device_id FROM devices ORDER BY device_id"), "d1\n");
  // An error found while preparing the SQL comes back through the same status, before any reader
  // call.
  EXPECT_THAT(c.Query("SELECT nope FROM devices", {}, [](const Row&) { return base::Ok(); }),
              FailedWithText("no such column: nope"));
}

}  // namespace
}  // namespace vellumark::statedb

namespace vellumark::statedb {
namespace {

TEST(OpenTest, FailedStepRollsBackToItsVersion) {
  testutil::TempDir dir;
  std::string path = dir.Path("v3.db");
  // Version 3 already migrated, then a partly applied later step: the step to 4 fails on
  // the existing column and leaves the file at 3 for the next attempt.
  testutil::RawExec(path, Fixture("v3.sql") + "ALTER TABLE messages ADD COLUMN rule_id TEXT;");
  // The error names the step that failed, so a user's report shows which version the file is still
  // at.
  EXPECT_THAT(DB::Open(path), base::testing::FailedWithText(
                                  "statedb: migrate v3->v4: duplicate column name: rule_id"));
  // Removing the column makes the file a proper version 3 again. The second Open can then succeed
  // only if the failed step undid everything else it had added; leftovers would make the step fail
  // again as duplicates.
  testutil::RawExec(path, "ALTER TABLE messages DROP COLUMN rule_id;");
  VL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path));
  Conn c = db->Acquire();
  EXPECT_EQ(testutil::Dump(c, "SELECT value FROM schema_meta"), std::string(kSchemaVersion) + "\n");
}

}  // namespace
}  // namespace vellumark::statedb
