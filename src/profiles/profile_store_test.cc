/*
 * Tests ProfileStore in a sandbox directory through a FaultyEnv, which can fail chosen operations
 * (read, stat, rename, remove) on chosen paths and records the calls made. The fixture's clock is
 * the field `now`, which the store reads through a lambda, so a test decides which time-based ID
 * the next import gets by setting or advancing it. Most tests add profiles through Import and then
 * check the listing, the files under data/Subscriptions and data/profiles/index.json, or exact
 * error texts. Several open a second ProfileStore over the same env and layout to check what
 * actually reached disk.
 */
#include "profiles/profile_store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <thread>

#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::profiles {
namespace {

using ost::testing::FaultyEnv;

// A minimal profile that passes both checks of an import: one proxy, one group that refers to it
// and DIRECT, and a MATCH rule whose target is that group.
constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: A, type: ss, server: a.example, port: 443}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [A, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// Declaration order matters here: sb, env, layout and now are members declared before store, so
// they are built before the store that refers to them.
class ProfileStoreTest : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  FaultyEnv env;
  // Both directories live inside the sandbox; every profile path checked below is under data/.
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  // Milliseconds since the epoch; since new IDs start from the clock, this value becomes the first
  // ID handed out.
  int64_t now = 1700000000000;
  ProfileStore store{env, layout, [this] { return now; }};

  // Overwrites in.yaml on every call, so each import reads the document given here; a failed
  // import is recorded as a test failure and returns an empty ID.
  std::string Import(const std::string& name, const std::string& doc = kProfile) {
    sb.WriteFile("in.yaml", doc);
    auto id = store.ImportLocalConfig(sb.Path("in.yaml"), name);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    // Moves the clock one millisecond on, so the next import starts from a different time-based
    // ID.
    ++now;
    return id.value_or("");
  }
  // Names in the order the index holds its entries.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& it : store.ListSubIndex()) out.push_back(it.Name);
    return out;
  }
};

TEST_F(ProfileStoreTest, NormalizeAndPaths) {
  struct Case {
    std::string id;
    const char* want;  // null: error
  };
  // Blank and "config.yaml" map to the runtime ID; the rest must fail: padding, a tab, either
  // separator, "..", absolute paths, an embedded NUL (the string is built with length 8 so the NUL
  // is kept) and an escape control character.
  const Case cases[] = {
      {"  ", "config.yaml"},
      {"config.yaml", "config.yaml"},
      {"17", "17"},
      {" 17 ", nullptr},
      {"17\t", nullptr},
      {"a\\b", nullptr},
      {"a/b", nullptr},
      {"..", nullptr},
      {"/etc/passwd", nullptr},
      {"C:\\x", nullptr},
      {std::string("17.yaml\0", 8), nullptr},
      {"1\x1b[2J7", nullptr},
  };
  for (const auto& tc : cases) {
    auto got = NormalizeProfileID(tc.id);
    if (tc.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << tc.id;
    } else {
      ASSERT_TRUE(got.has_value()) << tc.id;
      EXPECT_EQ(*got, tc.want) << tc.id;
    }
  }
  // The ID is quoted in the message, so a backslash appears doubled in the quoted form.
  EXPECT_EQ(NormalizeProfileID(" 17").error().Text(), "недопустимый ID конфигурации: \" 17\"");
  EXPECT_EQ(NormalizeProfileID("a\\b").error().Text(), "недопустимый ID конфигурации: \"a\\\\b\"");
  // ".." is refused by the file-name check first, so its error text is returned instead of the ID
  // error.
  EXPECT_EQ(NormalizeProfileID("..").error().Text(), "недопустимое имя файла, доступ отклонён");

  // A blank ID resolves to the runtime config path of the layout, not to a file under
  // Subscriptions.
  EXPECT_EQ(store.ProfilePathByID("").value().Path, layout.GetRuntimeConfigPath());
  EXPECT_EQ(store.ProfilePathByID("17").value().Path, sb.Path("data/Subscriptions/17.yaml"));
  EXPECT_EQ(*store.WorkingConfigPath("17"), sb.Path("data/Subscriptions/17.yaml"));
  // An ID with a path element never reaches another profile's files.
  for (std::string_view bad : {"x\\17", "x/17", " 17", ""}) {
    // The blank ID, accepted by ProfilePathByID above, is refused by each of the four per-file
    // helpers.
    EXPECT_FALSE(store.WorkingConfigPath(bad).has_value()) << bad;
    EXPECT_FALSE(store.OriginConfigPath(bad).has_value()) << bad;
    EXPECT_FALSE(store.RuleOverlayPath(bad).has_value()) << bad;
    EXPECT_FALSE(store.AppRoutingPath(bad).has_value()) << bad;
  }
  EXPECT_EQ(*store.OriginConfigPath("7"), sb.Path("data/Subscriptions/origin/7.yaml"));
  EXPECT_EQ(*store.RuleOverlayPath("7"), sb.Path("data/Subscriptions/7_overlay.json"));
  EXPECT_EQ(*store.AppRoutingPath("7"), sb.Path("data/Subscriptions/7_apps.json"));

  // Nothing has been imported, so 17.yaml does not exist and the strict lookup fails.
  auto missing = store.ProfilePathByIDStrict("17");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "файл конфигурации не существует: 17");
  // ReadConfigText passes on the strict lookup's error unchanged.
  EXPECT_EQ(store.ReadConfigText("17").error().Text(), "файл конфигурации не существует: 17");
  EXPECT_EQ(store.resolveConfigType(""), "runtime");
  // An ID that no entry names is reported as "local".
  EXPECT_EQ(store.resolveConfigType("99"), "local");
  EXPECT_FALSE(store.FindSubIndexByID("99").has_value());
}

TEST_F(ProfileStoreTest, ImportListsInOrderAndSurvivesReload) {
  const std::string a = Import("A");
  const std::string b = Import("B");
  // Deleting A before importing C shows that a new entry is appended: the listing is B then C, not
  // C taking A's place.
  ASSERT_TRUE(store.DeleteConfig(a));
  const std::string c = Import("C");
  EXPECT_EQ(Names(), (std::vector<std::string>{"B", "C"}));

  // The working copy, its file name (<id>.yaml), the type and the origin copy all come from the
  // imported document.
  auto text = store.ReadConfigText(b);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->Content, kProfile);
  EXPECT_EQ(text->Name, b + ".yaml");
  EXPECT_EQ(text->Type, "local");
  EXPECT_EQ(sb.ReadFile("data/Subscriptions/origin/" + b + ".yaml"), kProfile);

  auto item = store.FindSubIndexByID(c);
  ASSERT_TRUE(item.has_value());
  // Updated is in seconds; Import advanced `now` after C, so C was imported at now - 1, e.g.
  // 1700000000002 ms gives 1700000000.
  EXPECT_EQ(item->Updated, (now - 1) / 1000);
  // index.json is indented by two spaces with keys in the order id, name, url, type; url is
  // written even when empty while an empty title is left out.
  const std::string json = sb.ReadFile("data/profiles/index.json");
  EXPECT_NE(json.find("\n  {\n    \"id\": \"" + b +
                      "\",\n    \"name\": \"B\",\n    \"url\": \"\",\n"
                      "    \"type\": \"local\",\n"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("title"), std::string::npos) << "empty optional keys are left out";

  // No clock is passed here; only the loaded entries are compared, field by field through
  // operator==.
  ProfileStore reloaded(env, layout);
  ASSERT_TRUE(reloaded.LoadIndex());
  EXPECT_EQ(reloaded.ListSubIndex(), store.ListSubIndex());
}

// Both imports happen at the same `now`, so the second ID must be found by counting up past the
// first, which is already in the index.
TEST_F(ProfileStoreTest, ImportsInOneMillisecondGetTheirOwnIDs) {
  sb.WriteFile("in.yaml", kProfile);
  auto first = store.ImportLocalConfig(sb.Path("in.yaml"), "one");
  auto second = store.ImportLocalConfig(sb.Path("in.yaml"), "two");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(store.ListSubIndex().size(), 2u);
}

TEST_F(ProfileStoreTest, ImportRefusesBadSources) {
  sb.WriteFile("html.yaml", "<html>oops</html>");
  sb.WriteFile("refs.yaml", std::string(kProfile) + "  - MATCH,Nowhere\n");
  std::filesystem::create_directories(sb.Path("dir.yaml"));
#ifndef _WIN32
  // A FIFO is not a regular file, so import must refuse it.
  ASSERT_EQ(::mkfifo(sb.Path("fifo.yaml").c_str(), 0600), 0);
#endif
  {
    // Seeking to kMaxProfileBytes and writing one byte gives a file exactly one byte over the
    // bound without writing 50 MiB of data.
    std::FILE* f = std::fopen(sb.Path("huge.yaml").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, kMaxProfileBytes, SEEK_SET);  // a sparse file one byte over the bound
    std::fputc('x', f);
    std::fclose(f);
  }
  struct Case {
    const char* file;
    std::string error;  // a prefix of the error
  };
  // Each expected text is only a prefix: a missing file fails in the env's open, HTML fails to
  // parse, a rule naming an undefined target fails the reference check, and a directory, FIFO or
  // oversized file fails the import's own file checks.
  const Case cases[] = {
      {"missing.yaml", "open "},
      {"html.yaml", "не удалось разобрать файл"},
      {"refs.yaml", "правило [MATCH,Nowhere]"},
      {"dir.yaml", "не удалось импортировать"},
#ifndef _WIN32
      {"fifo.yaml", "не удалось импортировать"},
#endif
      {"huge.yaml", "не удалось импортировать"},
  };
  for (const auto& tc : cases) {
    auto id = store.ImportLocalConfig(sb.Path(tc.file), "x");
    ASSERT_FALSE(id.has_value()) << tc.file;
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(id.error().Text().rfind(tc.error, 0), 0u) << tc.file << ": " << id.error().Text();
  }
  // After every failure nothing is listed and the Subscriptions directory was never created, so
  // each check ran before any write.
  EXPECT_TRUE(store.ListSubIndex().empty());
  EXPECT_FALSE(env.Exists(sb.Path("data/Subscriptions")));
}

TEST_F(ProfileStoreTest, DeleteKeepsAppsFileAndRefusesPathIDs) {
  const std::string a = Import("A");
  // The overlay, legacy rules and routing files are written by hand so the delete below can be
  // seen to remove the first two and keep the third.
  sb.WriteFile("data/Subscriptions/" + a + "_overlay.json", "{}");
  sb.WriteFile("data/Subscriptions/" + a + "_rules.json", "[]");
  sb.WriteFile("data/Subscriptions/" + a + "_apps.json", "{}");

  // Nothing that only resembles the ID reaches its files: a path, padding, a
  // NUL that would end the file name early, or an ID that is not listed.
  for (const std::string& bad :
       {"x/" + a, "x\\" + a, std::string(""), std::string(".."), " " + a, a + " ",
        a + ".yaml" + std::string(1, '\0'), a + std::string(1, '\0') + "x", std::string("999")}) {
    // Each bad ID must fail without touching the entry or either copy; the NUL cases would
    // otherwise name A's files once cut at the NUL.
    EXPECT_FALSE(store.DeleteConfig(bad).has_value()) << bad;
    EXPECT_EQ(store.ListSubIndex().size(), 1u) << bad;
    EXPECT_TRUE(env.Exists(sb.Path("data/Subscriptions/" + a + ".yaml"))) << bad;
    EXPECT_TRUE(env.Exists(sb.Path("data/Subscriptions/origin/" + a + ".yaml"))) << bad;
  }
  // "999" passes normalisation but names no entry, so the not-found error comes; a path ID fails
  // normalisation with its quoted text.
  EXPECT_EQ(store.DeleteConfig("999").error().Text(), "профиль не найден: 999");
  EXPECT_EQ(store.DeleteConfig("x/" + a).error().Text(),
            "недопустимый ID конфигурации: \"x/" + a + "\"");
  EXPECT_TRUE(env.Exists(sb.Path("data/Subscriptions/" + a + ".yaml")));

  // The working copy is held open by the core.
  env.Fail(
      FaultyEnv::Op::kRemove,
      [](const std::string& p, const std::string&) {
        // Fails only removal of a .yaml outside origin/, i.e. the working copy, as if the core
        // held it open.
        return p.ends_with(".yaml") && p.find("origin") == std::string::npos;
      },
      "file in use");
  // The env's message is wrapped; the entry is put back, and the origin survives because the
  // working file is removed before it.
  auto busy = store.DeleteConfig(a);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Text(),
            "не удалось удалить файл конфигурации: возможно, он занят ядром; остановите прокси и "
            "повторите: file in use");
  EXPECT_TRUE(env.Exists(sb.Path("data/Subscriptions/origin/" + a + ".yaml")));
  EXPECT_EQ(store.ListSubIndex().size(), 1u);

  // With failures cleared the same delete succeeds: working, overlay, rules and origin go, the
  // routing file stays.
  env.Heal();
  ASSERT_TRUE(store.DeleteConfig(a));
  for (const char* gone : {".yaml", "_overlay.json", "_rules.json"}) {
    EXPECT_FALSE(env.Exists(sb.Path("data/Subscriptions/" + a + gone))) << gone;
  }
  EXPECT_FALSE(env.Exists(sb.Path("data/Subscriptions/origin/" + a + ".yaml")));
  EXPECT_TRUE(env.Exists(sb.Path("data/Subscriptions/" + a + "_apps.json")));
  EXPECT_TRUE(store.ListSubIndex().empty());

  // A profile whose working file is already gone still loses its entry.
  const std::string b = Import("B");
  // The working file is removed behind the store's back; a missing working file does not stop the
  // entry from being deleted.
  std::filesystem::remove(sb.Path("data/Subscriptions/" + b + ".yaml"));
  ASSERT_TRUE(store.DeleteConfig(b));
  EXPECT_TRUE(store.ListSubIndex().empty());
}

TEST_F(ProfileStoreTest, LoadIndexOnlyTreatsAMissingFileAsEmpty) {
  // A fresh sandbox has no index.json, which is the one case read as an empty index.
  EXPECT_TRUE(store.LoadIndex()) << "missing index";
  EXPECT_TRUE(store.ListSubIndex().empty());

  {
    // profiles/ cannot be read: neither the index nor whether it is there.
    // Read as empty, the next save would drop every profile from the index.
    Import("kept");
    // With both read and stat failing, a new store cannot tell whether the index exists, so
    // LoadIndex must fail rather than start empty.
    env.Fail(FaultyEnv::Op::kRead,
             [](const std::string& p, const std::string&) { return p.ends_with("index.json"); });
    env.Fail(FaultyEnv::Op::kStat,
             [](const std::string& p, const std::string&) { return p.ends_with("index.json"); });
    ProfileStore blind(env, layout);
    EXPECT_FALSE(blind.LoadIndex().has_value());
    // Clears the failures and all data, then reloads `store` from a missing file so it starts the
    // cases below with an empty index.
    env.Heal();
    std::filesystem::remove_all(sb.Path("data"));
    store.LoadIndex().value();
  }

  const std::string a = Import("A");
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  // Truncated JSON, an object instead of an array, a string where a number belongs, 100000 nested
  // brackets and a directory in place of the file must each fail to load.
  const Case cases[] = {
      {"broken JSON", [&] { sb.WriteFile("data/profiles/index.json", "[{\"id\":"); }},
      {"object", [&] { sb.WriteFile("data/profiles/index.json", "{\"id\":\"1\"}"); }},
      {"wrong field type",
       [&] { sb.WriteFile("data/profiles/index.json", "[{\"upload\":\"x\"}]"); }},
      {"too deep", [&] { sb.WriteFile("data/profiles/index.json", std::string(100000, '[')); }},
      {"directory in its place",
       [&] {
         std::filesystem::remove(sb.Path("data/profiles/index.json"));
         std::filesystem::create_directories(sb.Path("data/profiles/index.json"));
       }},
  };
  for (const auto& tc : cases) {
    tc.damage();
    EXPECT_FALSE(store.LoadIndex().has_value()) << tc.name;
    // A failed load keeps the in-memory index, which still holds A.
    EXPECT_EQ(store.ListSubIndex().size(), 1u) << tc.name << ": the index in memory stays";
    // remove_all clears both a damaged file and the directory case before the next case writes its
    // own damage.
    std::filesystem::remove_all(sb.Path("data/profiles/index.json"));
  }
}

TEST_F(ProfileStoreTest, FailedSaveChangesNeitherMemoryNorDisk) {
  const std::string a = Import("A");
  const std::string before = sb.ReadFile("data/profiles/index.json");
  const std::vector<SubIndexItem> listed = store.ListSubIndex();
  // Only the final rename onto index.json fails, so the temporary file is written but never
  // replaces the saved index.
  env.Fail(FaultyEnv::Op::kRename,
           [](const std::string&, const std::string& to) { return to.ends_with("index.json"); });

  // An import whose entry cannot be saved is not listed and leaves no files.
  sb.WriteFile("in.yaml", kProfile);
  // The import fails at its index save: index.json stays byte for byte, the temporary file is
  // gone, the listing is unchanged and B's origin has been removed.
  auto id = store.ImportLocalConfig(sb.Path("in.yaml"), "B");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(sb.ReadFile("data/profiles/index.json"), before);
  EXPECT_FALSE(env.Exists(sb.Path("data/profiles/index.json.tmp")));
  EXPECT_EQ(store.ListSubIndex(), listed);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sb.Path("data/Subscriptions/origin")),
                          std::filesystem::directory_iterator()),
            1)
      << "only A's origin";

  // A delete whose index cannot be saved keeps the entry and every file.
  EXPECT_FALSE(store.DeleteConfig(a).has_value());
  // Delete saves the index before removing files, so a failed save leaves the entry and both
  // copies.
  EXPECT_EQ(store.ListSubIndex(), listed);
  EXPECT_TRUE(env.Exists(sb.Path("data/Subscriptions/" + a + ".yaml")));
  EXPECT_TRUE(env.Exists(sb.Path("data/Subscriptions/origin/" + a + ".yaml")));

  env.Heal();
  // A temporary file left by someone else must not make SaveIndex fail; it is overwritten.
  sb.WriteFile("data/profiles/index.json.tmp", "stale");
  ASSERT_TRUE(store.SaveIndex()) << "a stale temporary file does not block the save";
  // Reloading from disk gives the listing from before the failures, so neither failed operation
  // changed index.json.
  ProfileStore reloaded(env, layout);
  ASSERT_TRUE(reloaded.LoadIndex());
  EXPECT_EQ(reloaded.ListSubIndex(), listed);
}

TEST_F(ProfileStoreTest, DeleteSavesTheIndexBeforeRemovingFiles) {
  const std::string a = Import("A");
  // Only the delete's own calls are recorded from here on.
  env.ClearCalls();
  ASSERT_TRUE(store.DeleteConfig(a));
  const std::vector<std::string> calls = env.Calls();
  // The first recorded call that starts with `prefix`; calls are recorded as the operation name, a
  // space and the path.
  auto at = [&](const std::string& prefix) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const std::string& c) { return c.starts_with(prefix); });
  };
  const auto save = at("rename " + sb.Path("data/profiles/index.json.tmp"));
  const auto remove = at("remove " + sb.Path("data/Subscriptions/" + a + ".yaml"));
  ASSERT_NE(save, calls.end());
  ASSERT_NE(remove, calls.end());
  // Comparing the iterators compares positions in the call log: the rename of the index's
  // temporary file must come first.
  EXPECT_LT(save, remove) << "a kill between the two leaves files without an entry, never the "
                             "other way round";
}

TEST_F(ProfileStoreTest, NewIDsNeverReuseATakenOne) {
  const std::string a = Import("A");
  // The clock steps back onto A's ID; the next ID also names a file left
  // behind by an earlier run.
  now = std::stoll(a);
  // The clock is set back to A's ID and a file named one ID later is left behind, so the next free
  // ID is two later, e.g. A = 1700000000000 gives B = 1700000000002.
  sb.WriteFile("data/Subscriptions/" + std::to_string(now + 1) + ".yaml", "left behind");
  const std::string b = Import("B");
  EXPECT_EQ(b, std::to_string(std::stoll(a) + 2));
  // A's working copy keeps its content, so B did not overwrite it.
  EXPECT_EQ(sb.ReadFile("data/Subscriptions/" + a + ".yaml"), kProfile);

  // A reserved ID (an addition under way) is not handed out twice.
  now = 1800000000000;
  // Neither ID is in the index or on disk; the second differs only because the first is still
  // reserved, e.g. 1800000000000 then 1800000000001.
  auto first = store.NewProfileID();
  auto second = store.NewProfileID();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  store.ReleaseProfileID(*first);
  // Once released, the first ID is free again and handed out anew.
  EXPECT_EQ(store.NewProfileID().value(), *first);

  // A directory that cannot be looked at gives an error, not an ID.
  env.Fail(FaultyEnv::Op::kStat);
  // With every stat failing the store cannot tell whether a file holds the ID, so it returns an
  // error instead of an ID.
  EXPECT_FALSE(store.NewProfileID().has_value());
}

TEST_F(ProfileStoreTest, NamesAndPathsFromOutsideAreBounded) {
  // A NUL would end the path early: "in.yaml\0junk" must not import in.yaml.
  sb.WriteFile("in.yaml", kProfile);
  // The path is built with an embedded NUL; it must be refused with the control-character error
  // rather than cut at the NUL to in.yaml.
  auto nul = store.ImportLocalConfig(sb.Path("in.yaml") + std::string(1, '\0') + "junk", "x");
  ASSERT_FALSE(nul.has_value());
  EXPECT_NE(nul.error().Text().find("управляющие символы"), std::string::npos)
      << nul.error().Text();
  EXPECT_TRUE(store.ListSubIndex().empty());

  const std::string huge(600 * 1024, 'n');
  const std::string id = Import(huge);
  // A 600 KiB name is stored as its first 256 bytes; below, 255 ASCII bytes plus a two-byte
  // character would be cut inside that character at 256, so it is dropped and 255 bytes remain.
  EXPECT_EQ(store.FindSubIndexByID(id)->Name, std::string(kMaxProfileName, 'n'));
  // A name cut inside a character keeps the character whole or drops it.
  EXPECT_EQ(BoundedProfileName(std::string(255, 'a') + "ж"), std::string(255, 'a'));

  // An index written before names were bounded is listed bounded.
  sb.WriteFile("data/profiles/index.json",
               "[{\"id\":\"1\",\"name\":\"" + huge + "\",\"title\":\"" + huge + "\"}]");
  // Name and title read from an older index are both bounded on load.
  ASSERT_TRUE(store.LoadIndex());
  EXPECT_EQ(store.ListSubIndex()[0].Name.size(), kMaxProfileName);
  EXPECT_EQ(store.ListSubIndex()[0].Title.size(), kMaxProfileName);
}

TEST_F(ProfileStoreTest, LeftoversGoAtStartOnlyWhenNothingNamesThem) {
  const std::string a = Import("A");
  const std::string b = Import("B");
  // Looks like a generated ID but no entry names it.
  const std::string orphan = "1600000000000";
  // To be removed: every profile file of the orphan ID, A's stale origin temporary and backup (A's
  // origin exists), hidden atomic-write temporaries, and the index's temporary file.
  const std::vector<std::string> gone = {
      "data/Subscriptions/" + orphan + ".yaml",
      "data/Subscriptions/" + orphan + "_overlay.json",
      "data/Subscriptions/" + orphan + "_rules.json",
      "data/Subscriptions/origin/" + orphan + ".yaml",
      "data/Subscriptions/origin/" + orphan + ".yaml.bak",
      "data/Subscriptions/origin/" + a + ".yaml.tmp",
      "data/Subscriptions/origin/" + a + ".yaml.bak",
      "data/Subscriptions/." + a + ".yaml.123456.tmp",
      "data/Subscriptions/origin/." + a + ".yaml.42.tmp",
      "data/profiles/index.json.tmp",
  };
  // To be kept: routing outlives its profile, names not in the generated form, A's overlay because
  // A is listed, and a hidden file not shaped like the temporaries above.
  const std::vector<std::string> kept = {
      "data/Subscriptions/" + orphan + "_apps.json",  // routing outlives its profile
      "data/Subscriptions/notes.yaml",                // not a name this engine gives
      "data/Subscriptions/origin/custom.yaml",
      "data/Subscriptions/" + a + "_overlay.json",
      "data/Subscriptions/.hidden.tmp",
  };
  for (const auto& f : gone) sb.WriteFile(f, "x");
  for (const auto& f : kept) sb.WriteFile(f, "x");
  // B's origin was moved aside by a swap that was cut short.
  std::filesystem::rename(sb.Path("data/Subscriptions/origin/" + b + ".yaml"),
                          sb.Path("data/Subscriptions/origin/" + b + ".yaml.bak"));

  // A store whose index was never loaded must refuse to clean up, since it cannot know which IDs
  // are listed.
  ProfileStore fresh(env, layout);
  EXPECT_FALSE(fresh.RemoveLeftovers().has_value()) << "never before the index loaded";
  EXPECT_TRUE(env.Exists(sb.Path(gone[0])));
  ASSERT_TRUE(fresh.LoadIndex());
  ASSERT_TRUE(fresh.RemoveLeftovers());
  for (const auto& f : gone) EXPECT_FALSE(env.Exists(sb.Path(f))) << f;
  for (const auto& f : kept) EXPECT_TRUE(env.Exists(sb.Path(f))) << f;
  // B's origin was put back from its backup with the original content and the backup is gone; both
  // working copies are untouched.
  EXPECT_EQ(sb.ReadFile("data/Subscriptions/origin/" + b + ".yaml"), kProfile);
  EXPECT_FALSE(env.Exists(sb.Path("data/Subscriptions/origin/" + b + ".yaml.bak")));
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(sb.ReadFile("data/Subscriptions/" + id + ".yaml"), kProfile) << id;
  }
}

// The first call creates the empty overlay; the second finds a file and leaves its content alone.
TEST_F(ProfileStoreTest, EnsureEmptyOverlayKeepsExistingFile) {
  ASSERT_TRUE(store.EnsureEmptyOverlay("5"));
  EXPECT_EQ(sb.ReadFile("data/Subscriptions/5_overlay.json"), R"({"add":[],"delete":[]})");
  sb.WriteFile("data/Subscriptions/5_overlay.json", R"({"add":["DOMAIN,x,DIRECT"]})");
  ASSERT_TRUE(store.EnsureEmptyOverlay("5"));
  EXPECT_EQ(sb.ReadFile("data/Subscriptions/5_overlay.json"), R"({"add":["DOMAIN,x,DIRECT"]})");
}

}  // namespace
}  // namespace ost::profiles
