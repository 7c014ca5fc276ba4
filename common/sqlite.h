// A thin owner of SQLite connections and prepared statements over the C API. Errors carry
// SQLite's own words ("UNIQUE constraint failed: regles.nom").
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvi::sqlite {

class Statement;

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // sqlite3_open_v2 with `flags` (SQLITE_OPEN_*). On failure the connection is closed and the
  // error is SQLite's message.
  static Result<Database> open(const std::filesystem::path& path, int flags);

  Status busy_timeout(int milliseconds);
  // Runs every statement of `sql`, one after another.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Closes the connection; an error when SQLite refuses (statements still open).
  Status close();

  sqlite3* handle() const { return db_; }
  // The connection's latest error message.
  Error last_error() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. The bytes are copied by SQLite.
  Status bind_text(int index, std::string_view text);
  Status bind_blob(int index, std::span<const std::uint8_t> bytes);
  // One step: true when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Runs the statement to its end (rows are dropped).
  Status run();
  // Makes the statement ready to run again with new bindings.
  Status reset();
  void finalize();

  // Columns of the current row, numbered from 0.
  std::string column_text(int column) const;
  std::string column_blob(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error error() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quorvi::sqlite
