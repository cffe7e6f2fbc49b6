#pragma once
// The network gate and the helpers of WorldLoader::fetch. This build takes its
// world data from its own files only: the gate admits "file" locations on this
// machine (no host, or "localhost") and refuses everything else before any
// transfer, and every transfer is limited to the file protocol as well.
#include <filesystem>
#include <string>
#include <string_view>

namespace kvo {

// What follows the refused host or location in a refusal.
inline constexpr std::string_view kFilesOnly = ": this build takes world data from its own files only";

// The host of an "http" or "https" location (scheme compared exactly): the
// authority after "://" up to the first "/", "?" or "#", after its last "@",
// without a port unless it holds "]" (a bracketed address keeps its port),
// in lower case. Empty for any other scheme, for text without "://" and for
// an empty authority.
std::string url_host(std::string_view location);

// True when the location may be transferred: libcurl's own parser (no scheme
// guessing, no default scheme) finds the scheme "file" and no host or the
// host "localhost". Otherwise false with `error` = the host (url_host's for
// http and https, libcurl's in lower case for other schemes) or, when there
// is none, the location itself, followed by kFilesOnly.
bool refuse_network(const std::string& location, std::string& error);

// True when a transfer asks for every content encoding: whole transfers of
// locations that do not end in ".gz". Ranges and ".gz" files come as stored.
bool fetch_asks_encoding(std::string_view location, std::string_view range);

// For a file location named by a data file: resolves its percent-decoded path
// ("." , ".." and the symbolic links of the parts that exist) and admits it
// only inside `folder`. True with `out_location` = the file location of the
// resolved path; false with `error` = the location followed by kFilesOnly
// for a path outside, one holding a NUL byte, or one that cannot be resolved.
bool confine_file_location(const std::string& location, const std::filesystem::path& folder,
                           std::string& out_location, std::string& error);

}  // namespace kvo
