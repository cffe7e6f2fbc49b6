#pragma once
// A process locale with a decimal comma for one test: de_DE.UTF-8 (the
// project's set-up generates it) or another installed one. The old locale
// comes back when the guard ends or on restore(), however the test ends.
#include <clocale>
#include <string>

namespace zwtest {

class CommaLocale {
public:
    // `category` as setlocale takes it (LC_NUMERIC, LC_ALL).
    explicit CommaLocale(int category = LC_ALL) : category_(category) {
        const char* old = std::setlocale(category, nullptr);
        saved_ = old ? old : "C";
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
            if (std::setlocale(category, name)) {
                const std::lconv* c = std::localeconv();
                active_ = c && c->decimal_point && std::string(c->decimal_point) == ",";
                if (active_) return;
            }
        std::setlocale(category, saved_.c_str());
    }
    ~CommaLocale() { restore(); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // False when no such locale is installed (the test should skip).
    bool active() const { return active_; }
    void restore() {
        if (active_) std::setlocale(category_, saved_.c_str());
        active_ = false;
    }

private:
    int category_;
    std::string saved_;
    bool active_ = false;
};

}  // namespace zwtest
