// The demo database and the databases a test or script asks for at start-up (--init-db,
// --create-db, --create-demo).
#include "engine/demo.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/database.h"

namespace vorn::server {
namespace {

bool exec(sqlite3* db, const std::string& sql, std::string& why) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite may fail without allocating a message, so the connection's own error text stands in.
    // Either text is copied into why before err is freed; freeing null does nothing.
    why = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return false;
  }
  return true;
}

// Every type family vornd maps, a few hundred rows of each kind; then one big table.
const char* DEMO_SQL = R"SQL(
CREATE TABLE departments (
  dept_id   INTEGER NOT NULL PRIMARY KEY,
  name      VARCHAR(30) NOT NULL,
  location  CHAR(12)
);
CREATE TABLE employees (
  emp_id    INTEGER NOT NULL PRIMARY KEY,
  name      VARCHAR(40) NOT NULL,
  dept_id   INTEGER REFERENCES departments(dept_id),
  salary    NUMERIC(10,2),
  hired     DATE,
  active    BOOLEAN
);
CREATE TABLE all_types (
  id        INTEGER NOT NULL PRIMARY KEY,
  flag      BOOLEAN,
  tiny      TINYINT,
  small     SMALLINT,
  num       INTEGER,
  big       BIGINT,
  amount    NUMERIC(12,3),
  ratio     FLOAT,
  measure   DOUBLE,
  day       DATE,
  at_time   TIME,
  stamp     TIMESTAMP,
  code      CHAR(8),
  label     VARCHAR(40) NOT NULL,
  notes     CLOB,
  raw       BINARY(8),
  data      BLOB,
  uid       GUID
);
CREATE TABLE big (
  id        INTEGER NOT NULL PRIMARY KEY,
  grp       SMALLINT NOT NULL,
  amount    NUMERIC(10,2),
  ratio     DOUBLE,
  label     VARCHAR(32),
  created   DATETIME
);
INSERT INTO departments VALUES
  (1,'Research','Building A'),(2,'Sales','Building B'),(3,'Operations','Building C'),
  (4,'Finance','Building A'),(5,'Support',NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
INSERT INTO employees
  SELECT i, 'Employee ' || i, 1 + i % 5, 2000 + (i * 37 % 5000) + (i % 100) / 100.0,
         date('2015-01-01', '+' || (i * 11) || ' days'), CASE WHEN i % 7 = 0 THEN 0 ELSE 1 END
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
INSERT INTO all_types
  SELECT i, i % 2, i % 128 - 64, i * 97 % 30000 - 15000, i * 7919, i * 1000000007,
         printf('%.3f', i * 3.125 - 400), i / 8.0, i * 1.0e10 / 7.0,
         date('1999-12-31', '+' || i || ' days'),
         time(i * 287, 'unixepoch'),
         strftime('%Y-%m-%d %H:%M:%f', 1700000000 + i * 3631.5, 'unixepoch'),
         printf('C%05d', i), 'label ' || i, CASE WHEN i % 10 = 0 THEN NULL ELSE 'note for row ' || i END,
         randomblob(8), CASE WHEN i % 3 = 0 THEN NULL ELSE randomblob(16 + i % 32) END,
         lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-' || hex(randomblob(2)) || '-' ||
               hex(randomblob(2)) || '-' || hex(randomblob(6)))
  FROM n;
INSERT INTO all_types (id, label) VALUES (301, 'all NULL but the label');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < @BIG_ROWS@)
INSERT INTO big
  SELECT i, i % 1000, (i * 7 % 100000) / 100.0, i / 3.0, 'row ' || i,
         strftime('%Y-%m-%d %H:%M:%S', 1600000000 + i * 30, 'unixepoch')
  FROM n;
)SQL";

}  // namespace

// Works in steps that each return false with why: check the name, clear old files if asked, make
// the file, open it, then run the SQL. Without replace an existing file is kept, and sql runs
// against what it already holds.
bool create_database(const std::string& data_dir, const std::string& name, const std::string& sql,
                     bool replace, std::string& why) {
  // Checked before the path is built: an accepted name has no slash or dot, so the file lands
  // directly in data_dir.
  if (!valid_database_name(name)) {
    why = "invalid database name '" + name + "'";
    return false;
  }
  std::string path = data_dir + "/" + name + ".db";
  // The -wal and -shm files must go with the database, or SQLite could apply an old log to the new
  // file. Results are ignored, as a missing file is the usual case.
  if (replace) {
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
  }
  // The file is made here, private to vornd's user; SQLite gives its -wal and -shm the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    why = "cannot create " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // A failed open can still hand back a connection that must be closed; closing null does
    // nothing.
    sqlite3_close_v2(db);
    return false;
  }
  // WAL comes first because SQLite cannot switch to it inside a transaction. The chain stops at
  // the first failure, and empty sql leaves just an empty WAL database. sql must not hold its own
  // BEGIN, which SQLite refuses inside a transaction.
  bool ok = exec(db, "PRAGMA journal_mode=WAL", why) &&
            (sql.empty() || (exec(db, "BEGIN", why) && exec(db, sql, why) && exec(db, "COMMIT", why)));
  if (!ok) why = name + ": " + why;
  // If sql or COMMIT failed, the transaction may still be open; closing the connection rolls it
  // back.
  sqlite3_close_v2(db);
  return ok;
}

bool create_database_from_file(const std::string& data_dir, const std::string& name, const std::string& file,
                               std::string& why) {
  // The script is opened before create_database removes anything, so a file that cannot be opened
  // leaves the old database in place. Binary mode keeps its bytes unchanged.
  std::ifstream f(file, std::ios::binary);
  if (!f) {
    why = "cannot read " + file;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return create_database(data_dir, name, ss.str(), true, why);
}

bool create_demo(const std::string& data_dir, long big_rows, std::string& why) {
  std::string sql = DEMO_SQL;
  const std::string mark = "@BIG_ROWS@";
  // The mark must occur in DEMO_SQL, since replace throws when find returns npos. The number
  // becomes the bound of a recursion that starts at 1 and adds a row while i is below it: 3 gives
  // rows 1, 2 and 3. A bound of 1 or less still gives one row, because the starting row is
  // unconditional.
  sql.replace(sql.find(mark), mark.size(), std::to_string(big_rows));
  return create_database(data_dir, "demo", sql, true, why);
}

}  // namespace vorn::server
