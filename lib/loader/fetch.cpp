#include "loader/fetch.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <type_traits>

#include <curl/curl.h>

#include "loader/world_loader.hpp"
#include "util/env.hpp"

namespace kvo {

static_assert(std::is_same_v<curl_off_t, std::int64_t>, "transfer_progress takes curl_off_t as int64_t");

namespace {

constexpr const char* kUserAgent = "Zembrat/0.1 (flight and world simulation; contact address not published yet)";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

// A location parsed by libcurl's URL parser, which is what the transfer uses
// too, so the gate and the transfer can never read one text two ways.
class ParsedUrl {
public:
    explicit ParsedUrl(const std::string& location) : h_(curl_url()) {
        ok_ = h_ && location.find('\0') == std::string::npos &&
              curl_url_set(h_, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    ~ParsedUrl() { curl_url_cleanup(h_); }
    ParsedUrl(const ParsedUrl&) = delete;
    ParsedUrl& operator=(const ParsedUrl&) = delete;

    bool ok() const { return ok_; }
    // The part, or false when it is absent or cannot be given (a decoded path
    // holding a NUL byte, for one).
    bool part(CURLUPart which, unsigned flags, std::string& out) const {
        char* text = nullptr;
        if (!ok_ || curl_url_get(h_, which, &text, flags) != CURLUE_OK || !text) return false;
        out = text;
        curl_free(text);
        return true;
    }

private:
    CURLU* h_;
    bool ok_ = false;
};

std::string percent_encode_path(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Without components that are empty (a trailing separator).
std::filesystem::path trimmed(std::filesystem::path p) {
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

std::string certificate_bundle() {
    for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const auto v = env_value(var);
        if (v && !v->empty()) return *v;
    }
    for (const char* file : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                             "/etc/ssl/cert.pem"}) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) return file;
    }
    return {};
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    try {
        static_cast<std::string*>(user)->append(data, n);
    } catch (...) {
        return 0;  // no exception may cross libcurl; it ends the transfer as a write error
    }
    return n;
}

}  // namespace

std::string url_host(std::string_view location) {
    const std::size_t sep = location.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string_view scheme = location.substr(0, sep);
    if (scheme != "http" && scheme != "https") return {};
    std::string_view authority = location.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return {};
    if (authority.find(']') == std::string_view::npos) {
        const std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) authority = authority.substr(0, colon);
    }
    return lower(authority);
}

bool refuse_network(const std::string& location, std::string& error) {
    const ParsedUrl url(location);
    std::string scheme, host;
    if (url.ok()) {
        url.part(CURLUPART_SCHEME, 0, scheme);
        url.part(CURLUPART_HOST, 0, host);
        scheme = lower(scheme);
        host = lower(host);
        if (scheme == "file" && (host.empty() || host == "localhost")) return true;
    }
    std::string name;
    if (url.ok() && (scheme == "http" || scheme == "https")) name = url_host(location);
    if (name.empty()) name = host;
    if (name.empty()) name = location;
    error = name;
    error += kFilesOnly;
    return false;
}

bool fetch_asks_encoding(std::string_view location, std::string_view range) {
    return range.empty() && !(location.size() > 2 && location.ends_with(".gz"));
}

bool confine_file_location(const std::string& location, const std::filesystem::path& folder,
                           std::string& out_location, std::string& error) {
    auto refuse = [&] {
        error = location;
        error += kFilesOnly;
        return false;
    };
    const ParsedUrl url(location);
    std::string path;
    // The decoded path: a percent-encoded ".." must be resolved like a plain one.
    if (!url.part(CURLUPART_PATH, CURLU_URLDECODE, path) || path.empty() ||
        path.find('\0') != std::string::npos)
        return refuse();
    std::error_code ec;
    const std::filesystem::path resolved = trimmed(std::filesystem::weakly_canonical(path, ec));
    if (ec) return refuse();
    const std::filesystem::path root = trimmed(std::filesystem::weakly_canonical(folder, ec));
    if (ec || root.empty()) return refuse();
    const auto [r, p] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (r != root.end()) return refuse();
    out_location = "file://" + percent_encode_path(resolved.string());
    return true;
}

void* WorldLoader::transfer_handle() {
    if (!curl_) curl_ = curl_easy_init();
    return curl_;
}

int WorldLoader::transfer_progress(void* loader, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    auto* self = static_cast<WorldLoader*>(loader);
    try {
        // -1 carries no fraction: it only asks whether the work may go on.
        return self->progress && !self->progress("", -1.0) ? 1 : 0;
    } catch (...) {
        return 1;  // an owner's callback that throws cannot unwind through libcurl: abort instead
    }
}

bool WorldLoader::fetch(const std::string& location, const std::string& range, std::string& out_body,
                        bool& out_missing, std::string& io_error, int timeout_seconds,
                        const std::filesystem::path& within) {
    out_body.clear();
    CURL* h = static_cast<CURL*>(transfer_handle());
    if (!h) {
        io_error = "curl init failed";
        return false;
    }
    curl_easy_reset(h);
    out_missing = false;
    if (!refuse_network(location, io_error)) return false;
    std::string target = location;
    if (!within.empty() && !confine_file_location(location, within, target, io_error)) return false;

    const bool from_mirror = !mirror_url.empty() && location.starts_with(mirror_url);
    if (!from_mirror && !starts_with_nocase(location, "file://")) ++source_requests;

    static const std::string bundle = certificate_bundle();
    if (!bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // The gate already admitted a file location; the transfer cannot be talked
    // into another protocol, nor redirected anywhere.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "file");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "file");
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(std::max(0, timeout_seconds)));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 8L);
    if (fetch_asks_encoding(location, range)) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out_body);
    if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    if (progress) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &WorldLoader::transfer_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Every location the gate admits is a file location: the source reports a
    // missing file as a file it could not read.
    out_missing = rc == CURLE_FILE_COULDNT_READ_FILE;
    if (rc != CURLE_OK) {
        out_body.clear();
        io_error = curl_easy_strerror(rc);
        return false;
    }
    if (out_body.empty()) {
        io_error = "HTTP 204 (empty file)";
        return false;
    }
    if (status == 0 || status == 200 || status == 206) return true;
    out_body.clear();
    io_error = "HTTP " + std::to_string(status) + " for " + location;
    return false;
}

}  // namespace kvo
