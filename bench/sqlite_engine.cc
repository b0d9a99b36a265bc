#include "sqlite_engine.h"

#include <stdexcept>

namespace orvbench {
namespace {

constexpr const char *kCreateTable =
    "CREATE TABLE registry(key TEXT NOT NULL, value TEXT NOT NULL, type INTEGER NOT NULL,"
    " seq INTEGER NOT NULL, data BLOB NOT NULL)";
// Not UNIQUE: a second row with the same key and value name is accepted, so replacing one takes
// the delete in WriteValue.
constexpr const char *kCreateIndex = "CREATE INDEX registry_key_value ON registry(key, value)";

// Runs a statement to its end and resets it.
void Step(sqlite3_stmt *statement) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  // Reset comes before the throw, so a failed statement is not left mid-run.
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errstr(rc));
}

void BindText(sqlite3_stmt *statement, int index, const std::string &text) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of a copy: the string must outlive the
  // step. Bindings survive a reset, so each caller binds afresh before stepping.
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

SqliteEngine::~SqliteEngine() { Close(); }

void SqliteEngine::Exec(const char *sql) {
  char *error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "sqlite3_exec failed";
    sqlite3_free(error);
    throw std::runtime_error(message + ": " + sql);
  }
}

sqlite3_stmt *SqliteEngine::Prepare(const char *sql) {
  sqlite3_stmt *statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql);
  }
  return statement;
}

void SqliteEngine::Create(const std::filesystem::path &folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  file_ = folder / "registry.sqlite";
  if (sqlite3_open(file_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  Exec(kCreateTable);
  Exec(kCreateIndex);
  Close();
  Open();
}

void SqliteEngine::Open() {
  if (sqlite3_open(file_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  // WAL mode is recorded in the database file, but synchronous belongs to the connection and has
  // to be set at each open.
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=OFF");
  begin_ = Prepare("BEGIN");
  commit_ = Prepare("COMMIT");
  insert_ = Prepare("INSERT INTO registry(key, value, type, seq, data) VALUES(?1, ?2, ?3, 0, ?4)");
  delete_value_ = Prepare("DELETE FROM registry WHERE key = ?1 AND value = ?2");
  get_ = Prepare(
      "SELECT type, data FROM registry WHERE key = ?1 AND value = ?2 ORDER BY rowid LIMIT 1");
  enum_values_ = Prepare("SELECT value, type, seq, data FROM registry WHERE key = ?1 ORDER BY rowid");
  enum_keys_ = Prepare("SELECT DISTINCT key FROM registry ORDER BY key");
  // The key itself, and every name that continues with a backslash: those
  // lie between "KEY\" and "KEY]" (']' follows '\').
  delete_key_ = Prepare(
      "DELETE FROM registry WHERE key = ?1 OR (key > ?1 || '\\' AND key < ?1 || ']')");
}

void SqliteEngine::Close() {
  if (db_ == nullptr) return;
  for (sqlite3_stmt *statement : {begin_, commit_, insert_, delete_value_, get_, enum_values_,
                                  enum_keys_, delete_key_}) {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is unfinalized.
    // Nulling db_ afterwards makes a repeated Close, such as the destructor's, do nothing.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db_);
  db_ = nullptr;
}

void SqliteEngine::Insert(const BenchRecord &record) {
  BindText(insert_, 1, record.key);
  BindText(insert_, 2, record.value);
  sqlite3_bind_int(insert_, 3, record.type);
  sqlite3_bind_blob(insert_, 4, record.data.data(), static_cast<int>(record.data.size()),
                    SQLITE_STATIC);
  Step(insert_);
}

void SqliteEngine::Load(const std::vector<BenchRecord> &records) {
  // One transaction around the whole load gives one commit instead of one per row.
  Step(begin_);
  for (const BenchRecord &record : records) Insert(record);
  Step(commit_);
}

void SqliteEngine::WriteValue(const BenchRecord &record) {
  // Delete and insert share a transaction, so other connections see the old row or the new one,
  // never neither. The new row gets a higher rowid, which moves a rewritten value to the end of
  // EnumValues.
  Step(begin_);
  BindText(delete_value_, 1, record.key);
  BindText(delete_value_, 2, record.value);
  Step(delete_value_);
  Insert(record);
  Step(commit_);
}

bool SqliteEngine::GetValue(const std::string &key, const std::string &value, std::string *data) {
  BindText(get_, 1, key);
  BindText(get_, 2, value);
  // At most one row comes back, the one with the lowest rowid; with no row, *data stays as it was.
  const bool found = sqlite3_step(get_) == SQLITE_ROW;
  if (found) {
    data->assign(static_cast<const char *>(sqlite3_column_blob(get_, 1)),
                 static_cast<size_t>(sqlite3_column_bytes(get_, 1)));
  }
  sqlite3_reset(get_);
  return found;
}

size_t SqliteEngine::EnumValues(const std::string &key) {
  BindText(enum_values_, 1, key);
  // Copies of what a caller keeps of each row, as the registry's list holds.
  std::vector<BenchRecord> rows;
  while (sqlite3_step(enum_values_) == SQLITE_ROW) {
    BenchRecord row;
    row.value = reinterpret_cast<const char *>(sqlite3_column_text(enum_values_, 0));
    row.type = static_cast<uint8_t>(sqlite3_column_int(enum_values_, 1));
    // Result columns count from 0, unlike bind parameters: 3 is data, and 2, seq, is not read. The
    // bytes are copied because the next step invalidates SQLite's pointer.
    row.data.assign(static_cast<const char *>(sqlite3_column_blob(enum_values_, 3)),
                    static_cast<size_t>(sqlite3_column_bytes(enum_values_, 3)));
    rows.push_back(std::move(row));
  }
  sqlite3_reset(enum_values_);
  return rows.size();
}

size_t SqliteEngine::EnumKeys() {
  std::vector<std::string> keys;
  while (sqlite3_step(enum_keys_) == SQLITE_ROW) {
    keys.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(enum_keys_, 0)));
  }
  sqlite3_reset(enum_keys_);
  return keys.size();
}

void SqliteEngine::DeleteValue(const std::string &key, const std::string &value) {
  BindText(delete_value_, 1, key);
  BindText(delete_value_, 2, value);
  Step(delete_value_);
}

bool SqliteEngine::DeleteKey(const std::string &key) {
  BindText(delete_key_, 1, key);
  Step(delete_key_);
  // Counts the rows of the delete just run, so a key with no rows of its own still gives true if a
  // subkey had some.
  return sqlite3_changes(db_) > 0;
}

bool SqliteEngine::DropIndex() {
  if (db_ == nullptr) Open();
  Exec("DROP INDEX registry_key_value");
  Close();
  return true;
}

void SqliteEngine::OpenRebuilding() {
  if (sqlite3_open(file_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  Exec(kCreateIndex);
  // Not Close(): the statement members may still hold pointers that an earlier Close finalized,
  // and it would finalize them again. Open then prepares new ones.
  sqlite3_close(db_);
  db_ = nullptr;
  Open();
}

}  // namespace orvbench
