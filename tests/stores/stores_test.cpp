#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/data/config_table.h"
#include "common/data/install_state_table.h"
#include "common/util/product_env.h"
#include "platform/files/root.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using quorvas_test::RootTest;

// A Windows path whose folders do not exist until a store opens a file in it.
const std::wstring kDbDir = L"C:\\Users\\tester\\AppData\\Roaming\\Halcyte\\Quorvas\\db";

// A second, independent connection through the plain sqlite3 API.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    // Opens read-write without create, so RawDb is built only after a store has made the file.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  // Rows of a query, every column as text (NULL as "<null>").
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // A failed prepare leaves st null; the failure is already reported, so no rows are returned.
    if (st == nullptr) return rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        // sqlite3_column_text gives null for a NULL column.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Two components, the first with a size above 32 bits; with_exp_id sets the optional exp_id, so
// both JSON forms can be checked.
data::ClientUpdateInfo SampleList(bool with_exp_id) {
  data::ClientUpdateInfo info;
  info.version = "5.2.1.1001";
  if (with_exp_id) info.exp_id = "exp_42";
  info.components = {
      {123456789012ULL, 1, "Application", "https://cdn.example.test/app.7z", "0A1B2C3D4E5F", "5.2.1"},
      {4096, 3, "Image", "https://cdn.example.test/image.7z", "ffeeddccbbaa", "1.0.9"},
  };
  return info;
}

TEST_F(RootTest, OpenCreatesFolderFileTableAndPragmas) {
  const std::wstring path = kDbDir + L"\\OTable.db";
  const fs::path host = platform::HostPath(path);
  // The folder is absent at first, to show that opening creates the parent folders.
  ASSERT_FALSE(fs::exists(host.parent_path()));
  {
    config_table::ConfigTable table(path);
    ASSERT_TRUE(table.is_open()) << table.open_error();
    EXPECT_TRUE(fs::is_regular_file(host));
    // synchronous is a property of the connection: FULL is 2.
    sqlite3* handle = table.database()->getHandle();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, "PRAGMA synchronous", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    // A row is written before the table closes; the second open below must still find it.
    ASSERT_TRUE(table.Set({"k1", "v1", false, ""}));
  }
  RawDb raw(host);
  // Journal mode WAL is kept in the file, so the raw connection sees it, unlike synchronous.
  EXPECT_EQ(raw.Query("PRAGMA journal_mode")[0][0], "wal");
  auto schema = raw.Query("SELECT sql FROM sqlite_master WHERE type='table' AND name='configs'");
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_EQ(schema[0][0],
            "CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,"
            "value TEXT,encrypt int,json_data TEXT)");
  // Opening again leaves existing rows.
  config_table::ConfigTable again(path);
  ASSERT_TRUE(again.is_open());
  auto item = again.Get("k1");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, "v1");
}

TEST_F(RootTest, SetReplacesByKeyGetAndDelete) {
  const std::wstring path = kDbDir + L"\\Configs.db";
  config_table::ConfigTable table(path);
  ASSERT_TRUE(table.is_open());
  // A Set with an existing key replaces value and json_data in the same row, so there are only two
  // rows afterwards.
  ASSERT_TRUE(table.Set({"quorvas.com.a.fetcher.cache.app_detail", "first", false, "j1"}));
  ASSERT_TRUE(table.Set({"quorvas.com.a.fetcher.cache.app_detail", "second", false, "j2"}));
  ASSERT_TRUE(table.Set({"other", "x", false, ""}));

  RawDb raw(platform::HostPath(path));
  auto rows = raw.Query("SELECT key,value,encrypt,json_data FROM configs ORDER BY key");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"quorvas.com.a.fetcher.cache.app_detail", "second",
                                               "0", "j2"}));

  auto item = table.Get("quorvas.com.a.fetcher.cache.app_detail");
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (ConfigItem{"quorvas.com.a.fetcher.cache.app_detail", "second", false, "j2"}));
  EXPECT_FALSE(table.Get("missing"));
  EXPECT_FALSE(table.Get(""));

  table.Delete("other");
  // Deleting the empty key removes nothing; one row is left.
  table.Delete("");
  EXPECT_FALSE(table.Get("other"));
  EXPECT_EQ(raw.Query("SELECT count(*) FROM configs")[0][0], "1");
}

TEST_F(RootTest, KeysAndValuesAreBoundNeverSpliced) {
  config_table::ConfigTable table(kDbDir + L"\\Configs.db");
  // The key and value carry quotes and SQL text; they read back unchanged and the table survives.
  const std::string key = "x'); DROP TABLE configs; --";
  ASSERT_TRUE(table.Set({key, "v'\"", false, ""}));
  auto item = table.Get(key);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, "v'\"");
}

TEST_F(RootTest, EncryptedRowNeedsTheDeviceIdKey) {
  // With no getter, Set refuses the row and nothing can be read under that key.
  config_table::SetDeviceIdGetter(nullptr);
  config_table::ConfigTable table(kDbDir + L"\\Configs.db");
  // Without the key the clear text is never stored under the encrypt flag.
  EXPECT_FALSE(table.Set({"secret", "v", true, "{\"a\":1}"}));
  EXPECT_FALSE(table.Get("secret"));
}

// Fixed device ids for the encryption tests.
std::string TestDeviceId() { return "0123456789abcdef0123456789abcdef"; }
std::string OtherDeviceId() { return "fedcba9876543210fedcba9876543210"; }

TEST_F(RootTest, EncryptedRowIsStoredAsBase64AndReadsBack) {
  const std::wstring path = kDbDir + L"\\Configs.db";
  config_table::SetDeviceIdGetter(&TestDeviceId);
  config_table::ConfigTable table(path);
  const ConfigItem item{"secret", "v", true, "{\"token\":\"abc\"}"};
  ASSERT_TRUE(table.Set(item));
  EXPECT_EQ(table.Get("secret"), item);

  RawDb raw(platform::HostPath(path));
  auto rows = raw.Query("SELECT encrypt,json_data FROM configs WHERE key='secret'");
  ASSERT_EQ(rows.size(), 1u);
  // The encrypt column is 1, and json_data is stored as standard base64 (a length that is a
  // multiple of 4, only base64 characters), never as the clear text.
  EXPECT_EQ(rows[0][0], "1");
  const std::string stored = rows[0][1];
  EXPECT_NE(stored, item.json_data);
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.size() % 4, 0u);
  EXPECT_EQ(stored.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);

  // On another machine the row no longer deciphers.
  config_table::SetDeviceIdGetter(&OtherDeviceId);
  // With another device id the row still reads, but json_data comes back empty.
  auto other = table.Get("secret");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->json_data, "");
  config_table::SetDeviceIdGetter(nullptr);
}

TEST_F(RootTest, DefaultStoresLiveInTheProductDbFolder) {
  MultiInst::Init(L"Quorvas");
  // Init must come first, since the default stores place their files in the folder
  // GetAppDataSubDir(4) returns.
  const std::wstring db_dir = MultiInst::GetAppDataSubDir(4);
  ASSERT_NE(db_dir.find(L"\\Halcyte\\Quorvas\\db"), std::wstring::npos);
  {
    oem::OemTable table;
    ASSERT_TRUE(table.is_open()) << table.open_error();
    table.SetClientUpdateInfo(2000, SampleList(true));
    InstallStateTable states;
    ASSERT_TRUE(states.is_open()) << states.open_error();
    EXPECT_TRUE(states.SetInstallState("com.a", nlohmann::json{{"pkgname", "com.a"}}));
  }
  EXPECT_TRUE(fs::is_regular_file(platform::HostPath(db_dir + L"\\OTable.db")));
  EXPECT_TRUE(fs::is_regular_file(platform::HostPath(db_dir + L"\\install_states.db")));
  oem::OemTable again;
  // A fresh OemTable finds the same list in the same default file.
  EXPECT_EQ(again.GetClientUpdateInfo(2000), SampleList(true));
}

TEST_F(RootTest, ComponentListCacheRoundTripsEveryField) {
  const std::wstring path = kDbDir + L"\\OTable.db";
  oem::OemTable table(path);
  ASSERT_TRUE(table.is_open());
  const uint64_t channel = 5000000001ULL;  // above 32 bits
  const data::ClientUpdateInfo with_exp = SampleList(true);
  table.SetClientUpdateInfo(channel, with_exp);
  table.SetClientUpdateInfo(2000, SampleList(false));

  auto back = table.GetClientUpdateInfo(channel);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, with_exp);
  auto back2 = table.GetClientUpdateInfo(2000);
  ASSERT_TRUE(back2);
  EXPECT_FALSE(back2->exp_id.has_value());
  EXPECT_EQ(back2->components, SampleList(false).components);
  EXPECT_FALSE(table.GetClientUpdateInfo(2001));

  // The cache key is "oem.channel.client_update_info." plus the channel in decimal; value holds
  // compact JSON with keys in sorted order, encrypt is 0 and json_data is empty.
  RawDb raw(platform::HostPath(path));
  auto rows = raw.Query(
      "SELECT key,value,encrypt,json_data FROM configs WHERE key="
      "'oem.channel.client_update_info.5000000001'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "oem.channel.client_update_info.5000000001");
  EXPECT_EQ(rows[0][1],
            "{\"components\":[{\"md5\":\"0A1B2C3D4E5F\",\"name\":\"Application\",\"size\":"
            "123456789012,\"type\":1,\"url\":\"https://cdn.example.test/app.7z\",\"version\":"
            "\"5.2.1\"},{\"md5\":\"ffeeddccbbaa\",\"name\":\"Image\",\"size\":4096,\"type\":3,"
            "\"url\":\"https://cdn.example.test/image.7z\",\"version\":\"1.0.9\"}],\"exp_id\":"
            "\"exp_42\",\"version\":\"5.2.1.1001\"}");
  EXPECT_EQ(rows[0][2], "0");
  EXPECT_EQ(rows[0][3], "");
  auto no_exp = raw.Query(
      "SELECT value FROM configs WHERE key='oem.channel.client_update_info.2000'");
  ASSERT_EQ(no_exp.size(), 1u);
  // Without exp_id the field is left out of the JSON, not written as null.
  EXPECT_EQ(no_exp[0][0].find("exp_id"), std::string::npos);
}

TEST_F(RootTest, BadCachedValuesReadAsNoCache) {
  const std::wstring path = kDbDir + L"\\OTable.db";
  oem::OemTable table(path);
  ASSERT_TRUE(table.is_open());
  const std::vector<std::string> bad_values = {
      "{}",
      "not json",
      "",
      "{\"version\":\"1\",\"components\":[{\"size\":1,\"type\":1,\"name\":\"a\",\"url\":\"u\","
      "\"version\":\"1\"}]}",  // no md5
      "{\"version\":\"1\",\"components\":[{\"size\":1,\"type\":1,\"name\":\"..\",\"url\":\"u\","
      "\"md5\":\"m\",\"version\":\"1\"}]}",  // a name that would leave the download folder
  };
  for (const std::string& value : bad_values) {
    // CacheKey(7) builds the key GetClientUpdateInfo reads, so each bad value lands where the
    // cache is looked up, and every one of them reads as no cache.
    ASSERT_TRUE(table.Set({oem::OemTable::CacheKey(7), value, false, ""}));
    EXPECT_FALSE(table.GetClientUpdateInfo(7)) << value;
  }
}

TEST_F(RootTest, StoreThatCannotBeOpenedFailsQuietly) {
  // A regular file where the "db" folder should be, and a folder where the file should be.
  const fs::path blocker = platform::HostPath(std::wstring(L"C:\\blocker"));
  // Creates the parent folder, and then a plain file named blocker, so no db folder can be made
  // below it.
  fs::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "x";
  fs::create_directories(platform::HostPath(std::wstring(L"C:\\dbdir\\OTable.db")));
  // For both paths every call must fail without throwing; Delete and SetClientUpdateInfo return
  // nothing, so they only have to return.
  for (const std::wstring& path : {std::wstring(L"C:\\blocker\\db\\OTable.db"),
                                   std::wstring(L"C:\\dbdir\\OTable.db")}) {
    oem::OemTable table(path);
    EXPECT_FALSE(table.is_open());
    EXPECT_FALSE(table.open_error().empty());
    EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    EXPECT_FALSE(table.Get("k"));
    table.Delete("k");
    table.SetClientUpdateInfo(2000, SampleList(true));
    EXPECT_FALSE(table.GetClientUpdateInfo(2000));

    InstallStateTable states(path);
    EXPECT_FALSE(states.is_open());
    EXPECT_FALSE(states.SetInstallState("com.a", nlohmann::json{{"pkgname", "com.a"}}));
  }
}

TEST_F(RootTest, FileThatIsNotADatabaseFailsQuietly) {
  const std::wstring path = kDbDir + L"\\OTable.db";
  const fs::path host = platform::HostPath(path);
  fs::create_directories(host.parent_path());
  // 4096 bytes that are not a database in the place of the store file.
  std::ofstream(host) << std::string(4096, 'z');
  oem::OemTable table(path);
  EXPECT_FALSE(table.is_open());
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
}

struct FakeNotification {
  std::string pkgname;
  std::string status;
};
// A to_json in this namespace is found through argument-dependent lookup, so SetInstallState takes
// any type that nlohmann::json can convert.
void to_json(nlohmann::json& j, const FakeNotification& n) {
  j = nlohmann::json{{"pkgname", n.pkgname}, {"status", n.status}};
}

TEST_F(RootTest, InstallStatesKeepTheLastStatePerPackage) {
  const std::wstring path = kDbDir + L"\\install_states.db";
  {
    InstallStateTable states(path);
    ASSERT_TRUE(states.is_open()) << states.open_error();
    EXPECT_TRUE(states.SetInstallState(FakeNotification{"com.game.one", "paused"}));
    EXPECT_TRUE(states.SetInstallState(FakeNotification{"com.game.two", "paused"}));
    // The second state for com.game.one replaces the first, because package_name is unique.
    EXPECT_TRUE(states.SetInstallState(FakeNotification{"com.game.one", "Installed"}));
  }
  RawDb raw(platform::HostPath(path));
  EXPECT_EQ(raw.Query("PRAGMA journal_mode")[0][0], "wal");
  auto schema =
      raw.Query("SELECT sql FROM sqlite_master WHERE type='table' AND name='install_states'");
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_EQ(schema[0][0],
            "CREATE TABLE install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
            "varchar(256) unique,install_state TEXT)");
  auto rows =
      raw.Query("SELECT package_name,install_state FROM install_states ORDER BY package_name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "com.game.one", "{\"pkgname\":\"com.game.one\",\"status\":\"Installed\"}"}));
  EXPECT_EQ(rows[1][0], "com.game.two");
}

TEST_F(RootTest, ALockedStoreFailsAtOnce) {
  const std::wstring path = kDbDir + L"\\install_states.db";
  { InstallStateTable create(path); ASSERT_TRUE(create.is_open()); }
  InstallStateTable states(path);
  ASSERT_TRUE(states.is_open());
  RawDb raw(platform::HostPath(path));
  // The raw connection holds an exclusive lock until the rollback.
  raw.Exec("BEGIN EXCLUSIVE");
  // Busy time-out 0: the write fails at once instead of waiting.
  EXPECT_FALSE(states.SetInstallState("com.a", nlohmann::json{{"pkgname", "com.a"}}));
  raw.Exec("ROLLBACK");
  // After the rollback the same write succeeds through the same table.
  EXPECT_TRUE(states.SetInstallState("com.a", nlohmann::json{{"pkgname", "com.a"}}));
}

}  // namespace
