/*
 * Reads docs/protocol.md afresh on each call, cuts out one section by plain text search, then
 * walks its lines to collect the first table's body cells as trimmed copies.
 */
#include "testing/doc_table.hpp"

#include <cstdint>
#include <stdexcept>

#include "testing/test_support.hpp"

namespace zwtest {

namespace {

std::string trimmed(std::string_view s) {
    const std::size_t a = s.find_first_not_of(' ');
    // An empty or all-space cell becomes an empty string here; substr would throw on npos.
    if (a == std::string_view::npos) return {};
    return std::string(s.substr(a, s.find_last_not_of(' ') - a + 1));
}

}  // namespace

std::vector<std::vector<std::string>> protocol_doc_table(std::string_view heading) {
    const std::vector<std::uint8_t> bytes = read_file(source_dir() / "docs" / "protocol.md");
    const std::string text(bytes.begin(), bytes.end());
    // The newlines on both sides demand a whole-line match, so "## Limits" does not match inside
    // "### Limits".
    const std::string line = "\n" + std::string(heading) + "\n";
    const std::size_t start = text.find(line);
    if (start == std::string::npos)
        throw std::runtime_error("docs/protocol.md has no \"" + std::string(heading) + "\" section");
    // Starts at the heading's own closing newline, so a heading directly below still ends the
    // section.
    const std::size_t end = text.find("\n#", start + line.size() - 1);
    const std::string section = text.substr(start, end == std::string::npos ? std::string::npos : end - start);

    std::vector<std::vector<std::string>> rows;
    bool in_table = false, past_rule = false;
    std::size_t at = 0;
    while (at < section.size()) {
        std::size_t eol = section.find('\n', at);
        if (eol == std::string::npos) eol = section.size();
        const std::string_view row(section.data() + at, eol - at);
        at = eol + 1;
        if (row.empty() || row.front() != '|') {
            if (in_table) break;  // the first table only
            continue;
        }
        in_table = true;
        // Needs the dashes right after the bar: with "| ---" past_rule stays false and no rows are
        // returned.
        if (row.starts_with("|---")) {
            past_rule = true;
            continue;
        }
        if (!past_rule) continue;  // the header row
        std::vector<std::string> cells;
        // Skips the leading bar; each cell is stored at its closing bar, so "| a | b |" gives "a"
        // and "b".
        std::size_t from = 1;
        for (std::size_t bar = row.find('|', from); bar != std::string_view::npos; bar = row.find('|', from)) {
            cells.push_back(trimmed(row.substr(from, bar - from)));
            from = bar + 1;
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

}  // namespace zwtest
