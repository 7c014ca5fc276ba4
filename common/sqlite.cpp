/*
 * Wraps SQLite connection and prepared-statement handles in move-only owners that release them on
 * destruction, and turns SQLite return codes into Status or Result values that carry SQLite's
 * messages. A Database opens a connection and prepares Statements. Each Statement also keeps the
 * raw connection pointer so its errors can read that connection's latest message. A statement is
 * bound, stepped, read column by column, then reset for reuse.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace quorvi::sqlite {

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // close_v2 defers the close while statements are still open, so a move never fails; the
    // connection goes away once its statements are finalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, whose message is more specific than the code's
    // text, and that handle must still be closed.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  return Database(db);
}

Error Database::last_error() const {
  return Error(db_ != nullptr ? sqlite3_errmsg(db_) : "database is closed");
}

Status Database::busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(last_error());
  return ok();
}

Status Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message comes from SQLite's allocator, so it is copied before sqlite3_free releases it.
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(std::move(what));
  }
  return ok();
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminating NUL; only the first statement is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(last_error());
  // The Statement does not own db_ and uses it only for messages, so the Database must outlive it.
  return Statement(db_, stmt);
}

Status Database::close() {
  if (db_ == nullptr) return ok();
  // Plain close returns an error while statements are open and leaves db_ set, so the caller can
  // finalize them and retry.
  if (sqlite3_close(db_) != SQLITE_OK) return fail(last_error());
  db_ = nullptr;
  return ok();
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finalize();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { finalize(); }

void Statement::finalize() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Error Statement::error() const { return Error(sqlite3_errmsg(db_)); }

Status Statement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return fail(error());
  }
  return ok();
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob is still a blob, not NULL: SQLite needs a non-null pointer for that.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(error());
  return ok();
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

Status Statement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return propagate(row);
    if (!*row) return ok();
  }
}

Status Statement::reset() {
  // reset's return code repeats the last step's error, which step already reported.
  sqlite3_reset(stmt_);
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) return fail(error());
  return ok();
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // The length is read after the text so that it counts the text as converted; a NULL column gives
  // an empty string.
  const int size = sqlite3_column_bytes(stmt_, column);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                         : std::string();
}

std::string Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  // NULL and zero-length blobs both come back as a null pointer, so both give an empty string.
  const int size = sqlite3_column_bytes(stmt_, column);
  return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                         : std::string();
}

}  // namespace quorvi::sqlite
