#pragma once
// The tables of docs/protocol.md, read the one way every test that ties a
// table to the code reads them.
#include <string>
#include <string_view>
#include <vector>

namespace zwtest {

// The body rows of the first table in the section of docs/protocol.md that
// starts at the heading line `heading` ("## Limits", "### Error codes") and
// runs to the next heading of any level: each row its cells, trimmed of
// spaces, the header row and the |---| line left out. Throws
// std::runtime_error when the document has no such heading.
std::vector<std::vector<std::string>> protocol_doc_table(std::string_view heading);

}  // namespace zwtest
