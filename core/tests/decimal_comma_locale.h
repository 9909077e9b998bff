// Test support: switches LC_NUMERIC to a locale whose decimal point is ",", so that tests can
// show that number formatting and parsing ignore the process locale.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace ravel::test {

// Switches LC_NUMERIC to a locale whose decimal point is ",": an installed one, or else one
// compiled into a temporary folder with the system's localedef. Restores everything when done.
class decimal_comma_locale_t {
public:
    decimal_comma_locale_t()
    {
        const char* previous = std::setlocale(LC_NUMERIC, nullptr);
        saved_ = previous != nullptr ? previous : "C";
        for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE", "fr_FR"}) {
            if (try_locale(name))
                return;
        }
        if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE") ||
            std::system("command -v localedef >/dev/null 2>&1") != 0)
            return;
        folder_ = std::filesystem::temp_directory_path() /
                  ("ortelle_locale_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder_);
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder_ / "de_DE.UTF-8").string() +
                                    "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0 || std::filesystem::exists(folder_ / "de_DE.UTF-8")) {
            setenv("LOCPATH", folder_.c_str(), 1);
            try_locale("de_DE.UTF-8");
        }
    }
    ~decimal_comma_locale_t()
    {
        std::setlocale(LC_NUMERIC, saved_.c_str());
        if (!folder_.empty()) {
            unsetenv("LOCPATH");
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    bool active() const { return active_; }

private:
    bool try_locale(const char* name)
    {
        active_ = std::setlocale(LC_NUMERIC, name) != nullptr && std::localeconv()->decimal_point[0] == ',';
        return active_;
    }

    std::string saved_;
    std::filesystem::path folder_;
    bool active_ = false;
};

}  // namespace ravel::test
