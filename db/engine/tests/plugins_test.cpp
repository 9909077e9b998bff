#include "db/engine/plugins.h"

#include "db/engine/config_tree.h"
#include "db/engine/resources.h"
#include "platform/self_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kvd;

std::u16string widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

class Plugins : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(resources_start(), 0); }
    void TearDown() override
    {
        plugins_stop();
        resources_stop();
        config_free();
    }
    void use_test_folder()
    {
        config_add_section(nullptr, engine_config_section);
        config_set_value(engine_config_section, u"PluginsFolder", widen(ORTELLE_TEST_PLUGIN_DIR));
    }
};

TEST_F(Plugins, NothingConfiguredLoadsNothingFromTheProgramFolder)
{
    ASSERT_EQ(plugins_start(), 0);
    EXPECT_EQ(plugins_start(), -1);
    EXPECT_EQ(plugin_count(), 0);
    EXPECT_EQ(plugins_folder(), widen(platform::folder_of(platform::program_file_path())));
}

TEST_F(Plugins, RelativeFolderIsTakenBelowTheProgramFolder)
{
    // Only a folder starting with '/' stands on its own here: a drive-letter or backslash form
    // would otherwise name a folder below whatever the current directory happens to be.
    struct case_t {
        const char16_t* configured;
        const char16_t* folder;
    };
    const case_t cases[] = {
        {u"plug", u"/opt/ortelle/plug"},
        {u"C:plug", u"/opt/ortelle/C:plug"},
        {u"\\plug", u"/opt/ortelle/\\plug"},
        {u"/srv/plug", u"/srv/plug"},
    };
    platform::set_program_file_override("/opt/ortelle/viewer");
    for (const case_t& c : cases) {
        config_add_section(nullptr, engine_config_section);
        config_set_value(engine_config_section, u"PluginsFolder", c.configured);
        ASSERT_EQ(plugins_start(), 0);
        EXPECT_EQ(plugins_folder(), c.folder);
        plugins_stop();
        config_free();
    }
    platform::set_program_file_override("");
}

TEST_F(Plugins, UnknownProgramFolderLoadsNothingFromTheRoot)
{
    // A program path with no folder stands for one that cannot be found (no /proc): the
    // configured plug-ins would otherwise be looked for below "/".
    struct case_t {
        const char16_t* configured;  // null: no "PluginsFolder"
        const char16_t* folder;
    };
    const case_t cases[] = {
        {nullptr, u""},
        {u"plug", u""},
        {u"/srv/plug", u"/srv/plug"},
    };
    platform::set_program_file_override("viewer");
    for (const case_t& c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        config_add_section(nullptr, engine_config_section);
        if (c.configured != nullptr)
            config_set_value(engine_config_section, u"PluginsFolder", c.configured);
        config_set_value(engine_config_section, u"Plugins.Number", u"1");
        config_set_value(engine_config_section, u"Plugin1.Source", u"tool");
        testing::internal::CaptureStderr();
        ASSERT_EQ(plugins_start(), 0);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(plugins_folder(), c.folder);
        EXPECT_EQ(plugin_count(), 0);
        if (*c.folder == u'\0') {
            EXPECT_NE(printed.find("Plug-in folder unknown: 'tool' not loaded (the program's path names no folder: "
                                   "viewer)"),
                      std::string::npos)
                << printed;
            std::u16string path;
            testing::internal::CaptureStderr();
            EXPECT_EQ(plugin_load(u"tool", u"tool", &path), -1);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(path, u"");
        }
        plugins_stop();
        config_free();
    }
    platform::set_program_file_override("");
}

// Once the program's file was deleted or replaced, its old folder may hold another program's
// plug-ins: nothing is loaded, and the line says why the folder is unknown.
TEST_F(Plugins, DeletedProgramFileIsGivenAsTheReasonNothingLoads)
{
    const std::string program = testing::TempDir() + "plugins_viewer_" + std::to_string(::getpid());
    const int descriptor = ::open(program.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::unlink(program.c_str()), 0);
    // The file's descriptor link reads as the program's own link does once the file is gone.
    platform::set_program_link_for_tests("/proc/self/fd/" + std::to_string(descriptor));
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"Plugins.Number", u"1");
    config_set_value(engine_config_section, u"Plugin1.Source", u"tool");
    testing::internal::CaptureStderr();
    const int started = plugins_start();
    const std::string printed = testing::internal::GetCapturedStderr();
    platform::set_program_link_for_tests("");
    ::close(descriptor);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(plugins_folder(), u"");
    EXPECT_EQ(plugin_count(), 0);
    EXPECT_NE(printed.find("Plug-in folder unknown: 'tool' not loaded (the program's file was deleted or replaced "
                           "since the program started: " + program + ")"),
              std::string::npos)
        << printed;
}

TEST_F(Plugins, LongRelativeFolderIsKeptWhole)
{
    // Cut to 256 units, "<program folder>/<243 x>/plug" would name its parent folder, and a
    // folder cut inside its last name a sibling sharing its first letters.
    platform::set_program_file_override("/opt/ortelle/viewer");  // folder: 12 units
    const std::u16string parent(243, u'x');
    for (const std::u16string& configured : {parent + u"/plug", parent.substr(0, 240) + u"/plug-ins"}) {
        config_add_section(nullptr, engine_config_section);
        config_set_value(engine_config_section, u"PluginsFolder", configured);
        ASSERT_EQ(plugins_start(), 0);
        EXPECT_EQ(plugins_folder(), u"/opt/ortelle/" + configured);
        std::u16string path;
        testing::internal::CaptureStderr();
        EXPECT_EQ(plugin_load(u"tool", u"tool", &path), -1);  // no such library
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(path, u"/opt/ortelle/" + configured + u"/tool" + plugin_suffix);
        plugins_stop();
        config_free();
    }
    platform::set_program_file_override("");
}

TEST_F(Plugins, ZeroInTheFolderCannotEndTheLibraryPathEarly)
{
    // The system reads a path only up to its first zero, so such a folder would load whatever
    // file it names instead of a library of the plug-in folder.
    std::u16string folder = widen(ORTELLE_TEST_PLUGIN_DIR) + u"/test_plugin.so";
    folder.push_back(u'\0');
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"PluginsFolder", folder);
    ASSERT_EQ(plugins_start(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(plugin_load(u"anything", u"x"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cant dlopen '"), std::string::npos);
    EXPECT_EQ(plugin_count(), 0);
    if (resource_find(u"test_plugin$$loaded") != nullptr)  // it was loaded after all
        unregister_slot_resource(u"test_plugin", u"loaded");
}

TEST_F(Plugins, CountBeyondTheLimitLoadsNothing)
{
    // Every configured number is tried in turn, so a huge count would keep start-up busy for
    // hours writing a refusal per number.
    for (const std::string count : {"1025", "2147483647"}) {
        SCOPED_TRACE(count);
        use_test_folder();
        config_set_value(engine_config_section, u"Plugins.Number", std::u16string(count.begin(), count.end()));
        config_set_value(engine_config_section, u"Plugin1.Source", u"test_plugin");
        testing::internal::CaptureStderr();
        EXPECT_EQ(plugins_start(), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Incorrect number of plug-ins: " + count),
                  std::string::npos);
        EXPECT_EQ(plugin_count(), 0);
        plugins_stop();
        config_free();
    }
}

TEST_F(Plugins, ConfiguredPluginIsInitialisedWithTheResourceLookup)
{
    use_test_folder();
    config_set_value(engine_config_section, u"Plugins.Number", u"1");
    config_set_value(engine_config_section, u"Plugin1.Name", u"tester");
    config_set_value(engine_config_section, u"Plugin1.Source", u"test_plugin");
    ASSERT_EQ(plugins_start(), 0);
    EXPECT_EQ(plugin_count(), 1);
    void* marker = resource_find(u"test_plugin$$loaded");
    ASSERT_NE(marker, nullptr);
    // The library stays loaded for the process, so an earlier test may have initialised it too.
    const int initialisations = *static_cast<int*>(marker);
    EXPECT_GE(initialisations, 1);
    const std::u16string path = widen(ORTELLE_TEST_PLUGIN_DIR) + u"/test_plugin.so";
    EXPECT_EQ(plugin_use_count(path), 1);

    // A second load of the same library counts a use and does not initialise it again.
    std::u16string out;
    EXPECT_EQ(plugin_load(u"test_plugin", u"", &out), 0);
    EXPECT_EQ(out, path);
    EXPECT_EQ(plugin_use_count(path), 2);
    EXPECT_EQ(*static_cast<int*>(marker), initialisations);
    unregister_slot_resource(u"test_plugin", u"loaded");
    EXPECT_EQ(resource_find(u"test_plugin$$after_interfaces"), nullptr);  // no registry here
}

TEST_F(Plugins, LibraryWithoutEntryPointLeavesNoRecord)
{
    use_test_folder();
    ASSERT_EQ(plugins_start(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(plugin_load(u"not_a_plugin", u"x"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("shared library is not plugable: "), std::string::npos);
    EXPECT_EQ(plugin_count(), 0);
}

TEST_F(Plugins, LoadBeforeTheStartIsRefused)
{
    use_test_folder();
    EXPECT_EQ(plugin_load(u"test_plugin", u"early"), -1);
    EXPECT_EQ(plugin_count(), 0);
}

TEST_F(Plugins, MissingLibraryIsReported)
{
    use_test_folder();
    ASSERT_EQ(plugins_start(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(plugin_load(u"absent", u"x"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cant dlopen '"), std::string::npos);
    EXPECT_NE(err.find("absent.so'"), std::string::npos);
    EXPECT_EQ(plugin_count(), 0);
}

TEST_F(Plugins, NamedPipeInThePluginFolderIsRefusedWithoutWaiting)
{
    // Loading reads the library file, and a named pipe in its place would keep start-up waiting
    // until some other program opened it for writing.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kvd_plugin_pipe_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string pipe = (folder / "pipe.so").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"PluginsFolder", widen(folder.string()));
    ASSERT_EQ(plugins_start(), 0);
    testing::internal::CaptureStderr();
    auto loaded = std::async(std::launch::async, [] { return plugin_load(u"pipe", u"x"); });
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the waiting load so that the test ends, then fail.
        // Its end lets the read that follows the open end too.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
        loaded.wait();
        testing::internal::GetCapturedStderr();
        std::filesystem::remove_all(folder);
        FAIL() << "loading a named pipe waited for a writer";
    }
    EXPECT_EQ(loaded.get(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cant dlopen '"), std::string::npos);
    EXPECT_EQ(plugin_count(), 0);
    std::filesystem::remove_all(folder);
}

TEST_F(Plugins, SourceOutsideTheFolderIsRefusedWithALine)
{
    use_test_folder();
    ASSERT_EQ(plugins_start(), 0);
    const char16_t* refused[] = {u"", u".", u"..", u"../test_plugins/test_plugin", u"/tmp/evil", u"a\\b", u"sub/x"};
    for (const char16_t* source : refused) {
        testing::internal::CaptureStderr();
        std::u16string out = u"unchanged";
        EXPECT_EQ(plugin_load(source, u"x", &out), -1);
        EXPECT_EQ(out, u"unchanged");
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Plug-in source refused"), std::string::npos);
    }
    EXPECT_EQ(plugin_count(), 0);
    EXPECT_TRUE(is_plain_plugin_source(u"test_plugin"));
    EXPECT_TRUE(is_plain_plugin_source(u"a..b"));
}

TEST(Resources, RegisterFindAndUnregister)
{
    ASSERT_EQ(resources_start(), 0);
    EXPECT_EQ(resources_start(), -1);
    EXPECT_NE(resource_find(u"RegisterVMSlotResource"), nullptr);
    EXPECT_NE(resource_find(u"UnregisterVMSlotResource"), nullptr);
    EXPECT_NE(resource_find(u"add_shcall"), nullptr);
    int value = 0;
    ASSERT_EQ(register_slot_resource(u"a", u"b", &value), 0);
    EXPECT_EQ(resource_find(u"a$$b"), &value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resource_register(u"a$$b", &value), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Resource is already registered: a$$b"), std::string::npos);
    ASSERT_EQ(unregister_slot_resource(u"a", u"b"), 0);
    EXPECT_EQ(resource_find(u"a$$b"), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resource_unregister(u"a$$b"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Resource is not registered: a$$b"), std::string::npos);
    EXPECT_EQ(add_shcall(nullptr), -1);  // no language registered its procedures
    resources_stop();
    EXPECT_EQ(resource_find(u"add_shcall"), nullptr);
}

}  // namespace
