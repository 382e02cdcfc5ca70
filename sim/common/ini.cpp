/*
 * Parses INI text with Boost.PropertyTree and checks it against the known sections and keys,
 * filling an IniSettings. parseIni hands each section to readPathSection or readSession, and
 * readSession hands each timeout to readMillis. The first problem found stops the parse and puts a
 * message in error. After a syntax error `out` is left as it was; after a later error it keeps
 * whatever entries were read before.
 */
#include "ini.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "base/parse.h"

namespace qova::text {
namespace {

namespace pt = boost::property_tree;

bool readMillis(const pt::ptree& entry, const std::string& name, std::uint32_t max,
                std::optional<std::uint32_t>& out, std::string& error) {
    std::uint32_t v = 0;
    // A key with sub-entries is not empty(), so only a plain value reaches parseDecimal, which
    // must report Ok for a number from 1 to max.
    if (!entry.empty() ||
        base::parseDecimal<std::uint32_t>(entry.data(), 1, max, v) != base::DecimalStatus::Ok) {
        error = "session." + name + " must be a number from 1 to " + std::to_string(max);
        return false;
    }
    out = v;
    return true;
}

// A section whose one key `key` names a file: [log] file, [tls] ca_file.
bool readPathSection(const std::string& name, const pt::ptree& section, const std::string& key,
                     std::optional<std::string>& out, std::string& error) {
    for (const auto& [k, entry] : section) {
        if (k != key) {
            error = "unknown key " + name + "." + k;
            return false;
        }
        // An empty value such as "file =" is refused rather than kept as an empty path.
        if (!entry.empty() || entry.data().empty()) {
            error = name + "." + key + " must name a file";
            return false;
        }
        out = entry.data();
    }
    return true;
}

bool readSession(const pt::ptree& section, IniSettings& out, std::string& error) {
    for (const auto& [key, entry] : section) {
        if (key == "reply_timeout_ms") {
            if (!readMillis(entry, key, kMaxReplyTimeoutMs, out.reply_timeout_ms, error))
                return false;
        } else if (key == "connect_timeout_ms") {
            if (!readMillis(entry, key, kMaxConnectTimeoutMs, out.connect_timeout_ms, error))
                return false;
        } else {
            error = "unknown key session." + key;
            return false;
        }
    }
    return true;
}

}  // namespace

bool parseIni(const std::string& text, IniSettings& out, std::string& error) {
    pt::ptree tree;
    try {
        std::istringstream in(text);
        pt::read_ini(in, tree);
    } catch (const pt::ini_parser_error& e) {
        error = "line " + std::to_string(e.line()) + ": " + e.message();
        return false;
    }
    // The reset comes only after the text has parsed, so values from an earlier use of `out` never
    // mix with this file's values.
    out = IniSettings{};
    for (const auto& [name, section] : tree) {
        // A key outside any section is a leaf at the top of the tree.
        if (section.empty() && !section.data().empty()) {
            error = "key '" + name + "' outside a section";
            return false;
        }
        if (name == "log") {
            if (!readPathSection(name, section, "file", out.log_file, error)) return false;
        } else if (name == "tls") {
            if (!readPathSection(name, section, "ca_file", out.tls_ca_file, error)) return false;
        } else if (name == "session") {
            if (!readSession(section, out, error)) return false;
        } else {
            error = "unknown section [" + name + "]";
            return false;
        }
    }
    return true;
}

}  // namespace qova::text
