// The per-job database of file rows and block checksums: its schema and
// rows as the sqlite3 tool reads them (a second process), unit bitmaps with
// zero bytes, reopening, the result rules of each statement, the checksum
// comparison, a damaged file, and threads sharing one object.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/protection/checksum_db.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using server::checksum_db;
using server::file_record;

std::string sqlite3(const fs::path& db, const std::string& statement) {
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + statement + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

file_record row(const std::string& path, std::int64_t type = 0, std::uint64_t size = 0) {
  file_record f;
  f.path = path;
  f.type = type;
  f.size = size;
  f.created = 1700000000;
  f.modified = 1700000100;
  return f;
}

struct checksum_db_test : ::testing::Test {
  velmor_test::temp_dir dir{"sumdb"};
  fs::path path() const { return dir.path() / "job.db"; }
};

TEST_F(checksum_db_test, schema_and_rows_as_the_sqlite3_tool_reads_them) {
  auto db = checksum_db::open(path().string());
  ASSERT_TRUE(db);
  file_record folder = row("docs", 1);
  file_record file = row("docs\\big.bin", 0, 600ull << 20);
  file.progress = 32 << 20;
  // Units 0 and 17 copied, 8 to 15 not: the middle byte is zero.
  file.umap = std::string("\x01\x00\x02", 3);
  ASSERT_TRUE(db->insert_file_info(folder));
  ASSERT_TRUE(db->insert_file_info(file));
  EXPECT_EQ(folder.id, 1);
  EXPECT_EQ(file.id, 2);
  ASSERT_TRUE(db->insert_checksum(7, 0, 16 << 20, "0123456789abcdef0123456789abcdef"));
  db->flush();

  std::string schema = sqlite3(path(), ".schema");
  EXPECT_NE(schema.find("CREATE TABLE IF NOT EXISTS \"file_infos\" (\"id\" INTEGER PRIMARY KEY NOT NULL UNIQUE "
                        "DEFAULT 0, \"path\" VARCHAR(1) NOT NULL UNIQUE DEFAULT \"\", \"type\" INTEGER NOT NULL "
                        "DEFAULT 0, \"created\" INTEGER NOT NULL DEFAULT 0, \"modified\" INTEGER NOT NULL DEFAULT 0, "
                        "\"size\" INTEGER NOT NULL DEFAULT 0, \"progress\" INTEGER NOT NULL DEFAULT 0, \"umap\" "
                        "VARCHAR(1) NOT NULL DEFAULT \"\")"),
            std::string::npos)
      << schema;
  EXPECT_NE(schema.find("CREATE TABLE IF NOT EXISTS \"checksums\" (\"id\" INTEGER NOT NULL, \"start\" INTEGER NOT "
                        "NULL, \"length\" INTEGER NOT NULL, \"value\" TEXT NOT NULL, PRIMARY KEY(\"id\", \"start\", "
                        "\"length\"))"),
            std::string::npos)
      << schema;
  EXPECT_EQ(sqlite3(path(), "SELECT id, path, type, created, modified, size, progress, hex(umap), length(CAST(umap AS BLOB)) FROM "
                            "file_infos ORDER BY id"),
            "1|docs|1|1700000000|1700000100|0|0||0\n"
            "2|docs\\big.bin|0|1700000000|1700000100|629145600|33554432|010002|3\n");
  EXPECT_EQ(sqlite3(path(), "SELECT * FROM checksums"), "7|0|16777216|0123456789abcdef0123456789abcdef\n");
  // A row the tool adds with the defaults reads back as an empty record.
  sqlite3(path(), "INSERT INTO file_infos (path) VALUES ('tool')");

  // Reopened by a new object: the rows, byte for byte.
  db.reset();
  db = checksum_db::open(path().string());
  ASSERT_TRUE(db);
  checksum_db::file_infos infos;
  ASSERT_TRUE(db->get_file_infos(infos));
  ASSERT_EQ(infos.size(), 3u);
  const auto& big = *infos.at("docs\\big.bin");
  EXPECT_EQ(big.id, 2);
  EXPECT_EQ(big.size, 600ull << 20);
  EXPECT_EQ(big.progress, 32 << 20);
  EXPECT_EQ(big.umap, std::string("\x01\x00\x02", 3));
  EXPECT_EQ(infos.at("docs")->type, 1);
  EXPECT_EQ(infos.at("tool")->umap, "");
  EXPECT_EQ(infos.at("tool")->modified, 0);
}

TEST_F(checksum_db_test, statement_results) {
  auto db = checksum_db::open(path().string());
  ASSERT_TRUE(db);
  file_record a = row("a.txt", 0, 10);
  ASSERT_TRUE(db->insert_file_info(a));
  // The same path again: refused, the record keeps its id.
  file_record again = row("a.txt");
  EXPECT_FALSE(db->insert_file_info(again));
  EXPECT_EQ(again.id, -1);

  a.modified = 42;
  a.size = 20;
  a.progress = 20;
  a.umap = std::string(1, '\0');
  EXPECT_TRUE(db->update_file_info(a));
  a.umap = "\x01";
  EXPECT_TRUE(db->update_umap(a));
  checksum_db::file_infos infos;
  ASSERT_TRUE(db->get_file_infos(infos));
  EXPECT_EQ(infos.at("a.txt")->modified, 42);
  EXPECT_EQ(infos.at("a.txt")->size, 20u);
  EXPECT_EQ(infos.at("a.txt")->umap, "\x01");

  // Removing an id that is not there still succeeds; the real row goes.
  EXPECT_TRUE(db->remove_file_info(999));
  EXPECT_TRUE(db->remove_file_info(a.id));
  ASSERT_TRUE(db->get_file_infos(infos));
  EXPECT_TRUE(infos.empty());
}

TEST_F(checksum_db_test, checksum_verification_needs_the_whole_text) {
  auto db = checksum_db::open(path().string());
  ASSERT_TRUE(db);
  const std::string value = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(db->insert_checksum(1, 0, 4096, value));
  // A repeated key keeps the first value.
  EXPECT_FALSE(db->insert_checksum(1, 0, 4096, "ffffffffffffffffffffffffffffffff"));
  struct {
    std::int64_t id, start, length;
    std::string value;
    bool verified;
  } cases[] = {
      {1, 0, 4096, value, true},
      {1, 0, 4096, "0123456789ABCDEF0123456789ABCDEF", true},
      {1, 0, 4096, "", false},
      {1, 0, 4096, value.substr(0, 8), false},
      {1, 0, 4096, value + "0", false},
      {1, 0, 4096, "ffffffffffffffffffffffffffffffff", false},
      {1, 0, 4095, value, false},
      {1, 4096, 4096, value, false},
      {2, 0, 4096, value, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db->verify_checksum(c.id, c.start, c.length, c.value), c.verified)
        << c.id << " " << c.start << " " << c.length << " '" << c.value << "'";
}

TEST_F(checksum_db_test, opening_failures_and_a_damaged_file) {
  EXPECT_FALSE(checksum_db::open((dir.path() / "missing" / "job.db").string()));
  {
    std::ofstream junk(dir.path() / "junk.db", std::ios::binary);
    junk << std::string(8192, 'x');
  }
  EXPECT_FALSE(checksum_db::open((dir.path() / "junk.db").string()));

  {
    auto db = checksum_db::open(path().string());
    ASSERT_TRUE(db);
    for (int i = 0; i < 3000; ++i) {
      file_record f = row("folder\\" + std::string(100, 'p') + std::to_string(i), 0, 1);
      ASSERT_TRUE(db->insert_file_info(f));
    }
  }
  // Pages in the middle of the table overwritten: the schema still opens,
  // the rows cannot all be read, and that is an error, not a short list.
  auto size = fs::file_size(path());
  {
    std::fstream f(path(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size / 2));
    std::string garbage(static_cast<std::size_t>(size / 4), '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto db = checksum_db::open(path().string());
  ASSERT_TRUE(db);
  checksum_db::file_infos infos;
  EXPECT_FALSE(db->get_file_infos(infos));
}

TEST_F(checksum_db_test, threads_share_one_object) {
  auto db = checksum_db::open(path().string());
  ASSERT_TRUE(db);
  constexpr int threads = 4, rows = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < rows; ++i) {
        file_record f = row("t" + std::to_string(t) + "\\" + std::to_string(i), 0, 1);
        ASSERT_TRUE(db->insert_file_info(f));
        f.umap = std::string(1, static_cast<char>(t));
        ASSERT_TRUE(db->update_umap(f));
        ASSERT_TRUE(db->insert_checksum(t, i, 1, "aa"));
        ASSERT_TRUE(db->verify_checksum(t, i, 1, "AA"));
        if (i % 50 == 0) db->flush();
      }
    });
  for (auto& th : pool) th.join();
  checksum_db::file_infos infos;
  ASSERT_TRUE(db->get_file_infos(infos));
  ASSERT_EQ(infos.size(), static_cast<std::size_t>(threads * rows));
  for (const auto& [p, f] : infos) EXPECT_EQ(f->umap, std::string(1, static_cast<char>(p[1] - '0'))) << p;
}

}  // namespace
