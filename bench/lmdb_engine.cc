/*
 * Keeps typed values, addressed by a key and a value name, in one flat, sorted LMDB database. Key
 * and name are joined into a single entry key, so listing or deleting a key becomes a scan over a
 * shared prefix. Create or Open must run before the other operations, since they use the shared
 * env_ and dbi_ handles. Reads and writes each open their own transaction, while Put and
 * DeleteRange work inside the caller's.
 */
#include "lmdb_engine.h"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace orvbench {
namespace {

// Upper limit on the database size, 1073741824 bytes; a write that needs more fails with an LMDB
// error, which Check throws.
constexpr size_t kMapSize = size_t{1} << 30;

void Check(int rc, const char *what) {
  if (rc != MDB_SUCCESS) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

// The zero byte marks where the key ends, so "k" and "v" give the three bytes k, 0, v. Keys must
// not contain a zero byte themselves, or EnumKeys would cut them short.
std::string EntryKey(const std::string &key, const std::string &value) {
  std::string entry = key;
  entry.push_back('\0');
  entry += value;
  return entry;
}

// Borrows the string's bytes without copying, so the string must outlive every use of the result.
// Callers therefore hold it in a named local.
MDB_val Val(const std::string &bytes) {
  return MDB_val{bytes.size(), const_cast<char *>(bytes.data())};
}

std::string_view View(const MDB_val &val) {
  return std::string_view(static_cast<const char *>(val.mv_data), val.mv_size);
}

}  // namespace

LmdbEngine::~LmdbEngine() { Close(); }

void LmdbEngine::Create(const std::filesystem::path &folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  folder_ = folder;
  Open();
}

void LmdbEngine::Open() {
  Check(mdb_env_create(&env_), "mdb_env_create");
  // The map size has to be set before the environment is opened.
  Check(mdb_env_set_mapsize(env_, kMapSize), "mdb_env_set_mapsize");
  // MDB_NOSYNC skips the flush to disk at commit, so a system crash can lose recent commits or
  // damage the database.
  Check(mdb_env_open(env_, folder_.c_str(), MDB_NOSYNC, 0644), "mdb_env_open");
  MDB_txn *txn = nullptr;
  Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
  // Opens the unnamed main database. The handle becomes usable by later transactions once this one
  // commits.
  Check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
  Check(mdb_txn_commit(txn), "mdb_txn_commit");
}

void LmdbEngine::Close() {
  if (env_ == nullptr) return;
  mdb_env_close(env_);
  // Clearing the pointer makes a second Close, such as the destructor's, do nothing.
  env_ = nullptr;
}

void LmdbEngine::Put(MDB_txn *txn, const BenchRecord &record) {
  const std::string key = EntryKey(record.key, record.value);
  // The type takes the first stored byte and the data follows, so even a record with empty data is
  // one byte long. Readers rely on this when they skip byte 0.
  std::string data(1, static_cast<char>(record.type));
  data += record.data;
  MDB_val k = Val(key);
  MDB_val d = Val(data);
  Check(mdb_put(txn, dbi_, &k, &d, 0), "mdb_put");
}

void LmdbEngine::Load(const std::vector<BenchRecord> &records) {
  MDB_txn *txn = nullptr;
  Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
  // One transaction covers all records, so they become visible together; for a repeated key and
  // value name the last record wins.
  for (const BenchRecord &record : records) Put(txn, record);
  Check(mdb_txn_commit(txn), "mdb_txn_commit");
}

void LmdbEngine::WriteValue(const BenchRecord &record) {
  MDB_txn *txn = nullptr;
  Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
  Put(txn, record);
  Check(mdb_txn_commit(txn), "mdb_txn_commit");
}

bool LmdbEngine::GetValue(const std::string &key, const std::string &value, std::string *data) {
  MDB_txn *txn = nullptr;
  Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  const std::string entry = EntryKey(key, value);
  MDB_val k = Val(entry);
  MDB_val d{};
  const bool found = mdb_get(txn, dbi_, &k, &d) == MDB_SUCCESS;
  // The bytes belong to LMDB and are valid only until the transaction ends, so they are copied
  // before the abort. When nothing is found, data is left untouched.
  if (found) data->assign(View(d).substr(1));
  mdb_txn_abort(txn);
  return found;
}

size_t LmdbEngine::EnumValues(const std::string &key) {
  MDB_txn *txn = nullptr;
  Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  MDB_cursor *cursor = nullptr;
  Check(mdb_cursor_open(txn, dbi_, &cursor), "mdb_cursor_open");
  // An empty value name leaves just the key and its zero byte, so "a" matches its own entries but
  // not those of "ab".
  const std::string prefix = EntryKey(key, "");
  MDB_val k = Val(prefix);
  MDB_val d{};
  std::vector<BenchRecord> rows;
  for (int rc = mdb_cursor_get(cursor, &k, &d, MDB_SET_RANGE);
       rc == MDB_SUCCESS && View(k).substr(0, prefix.size()) == prefix;
       rc = mdb_cursor_get(cursor, &k, &d, MDB_NEXT)) {
    BenchRecord row;
    row.value = View(k).substr(prefix.size());
    row.type = static_cast<uint8_t>(View(d)[0]);
    row.data = View(d).substr(1);
    rows.push_back(std::move(row));
  }
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  return rows.size();
}

size_t LmdbEngine::EnumKeys() {
  MDB_txn *txn = nullptr;
  Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  MDB_cursor *cursor = nullptr;
  Check(mdb_cursor_open(txn, dbi_, &cursor), "mdb_cursor_open");
  MDB_val k{};
  MDB_val d{};
  std::vector<std::string> keys;
  for (int rc = mdb_cursor_get(cursor, &k, &d, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cursor, &k, &d, MDB_NEXT)) {
    const std::string_view entry = View(k);
    const std::string_view name = entry.substr(0, entry.find('\0'));
    // Entries of one key are adjacent in sort order, so comparing with the last name collected is
    // enough to count each key once.
    if (keys.empty() || keys.back() != name) keys.emplace_back(name);
  }
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  return keys.size();
}

size_t LmdbEngine::DeleteRange(MDB_txn *txn, const std::string &prefix) {
  MDB_cursor *cursor = nullptr;
  Check(mdb_cursor_open(txn, dbi_, &cursor), "mdb_cursor_open");
  MDB_val k = Val(prefix);
  MDB_val d{};
  size_t deleted = 0;
  int rc = mdb_cursor_get(cursor, &k, &d, MDB_SET_RANGE);
  while (rc == MDB_SUCCESS && View(k).substr(0, prefix.size()) == prefix) {
    Check(mdb_cursor_del(cursor, 0), "mdb_cursor_del");
    ++deleted;
    // Deleting moves the next entry into the cursor's position, so it is read in place; MDB_NEXT
    // is not needed to advance.
    rc = mdb_cursor_get(cursor, &k, &d, MDB_GET_CURRENT);
    if (rc == MDB_NOTFOUND) break;
  }
  mdb_cursor_close(cursor);
  return deleted;
}

void LmdbEngine::DeleteValue(const std::string &key, const std::string &value) {
  MDB_txn *txn = nullptr;
  Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
  const std::string entry = EntryKey(key, value);
  MDB_val k = Val(entry);
  const int deleted = mdb_del(txn, dbi_, &k, nullptr);
  // Deleting an absent value is not an error; the transaction then commits with no change.
  if (deleted != MDB_SUCCESS && deleted != MDB_NOTFOUND) Check(deleted, "mdb_del");
  Check(mdb_txn_commit(txn), "mdb_txn_commit");
}

// With entries under "a", "a\b" and "ab", deleting "a" removes the first two and keeps "ab". Two
// scans are needed because keys such as "a b" sort between the two prefixes. Returns false if
// neither scan deleted anything.
bool LmdbEngine::DeleteKey(const std::string &key) {
  MDB_txn *txn = nullptr;
  Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
  // The key's own values, then every key that continues with a backslash.
  const size_t deleted = DeleteRange(txn, EntryKey(key, "")) + DeleteRange(txn, key + "\\");
  Check(mdb_txn_commit(txn), "mdb_txn_commit");
  return deleted > 0;
}

}  // namespace orvbench
