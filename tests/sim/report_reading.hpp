// Reads what revozavoz-sim's --report page says to tools: the start tags and
// their attributes, strictly (every value double-quoted, only the five
// entities the writer uses). A page that breaks these rules fails the test
// that reads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace revozavoz::test {

// One start tag with its attribute values already decoded. The map holds one value for a name, so
// a repeated attribute keeps the last.
struct page_element {
    std::string tag;
    std::map<std::string, std::string> attributes;

    bool has(const std::string &key) const { return attributes.contains(key); }
    // A missing attribute is recorded as a failure, but the test goes on with an empty string.
    // That string is static because the function returns a reference, which must outlive the call.
    const std::string &at(const std::string &key) const {
        static const std::string none;
        const auto found = attributes.find(key);
        if (found == attributes.end()) ADD_FAILURE() << "no attribute " << key << " on <" << tag << ">";
        return found == attributes.end() ? none : found->second;
    }
    // Compares whole words of the class list, so "lane" does not match a longer class that
    // contains it. Unlike at(), a tag without a class is a plain no.
    bool has_class(std::string_view name) const {
        const auto found = attributes.find("class");
        if (found == attributes.end()) return false;
        std::istringstream words(found->second);
        for (std::string word; words >> word;)
            if (word == name) return true;
        return false;
    }
};

// Only ever sets ok to false, so the caller must start it as true.
inline std::string decode_entities(std::string_view text, bool &ok) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    // Each branch moves i itself, by one character or by a whole entity.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool known = false;
        for (const auto &[entity, c] : entities) {
            // Decoded text is not scanned again: "&amp;lt;" becomes "&lt;" and stays so.
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                known = true;
                break;
            }
        }
        if (!known) {
            // A bare ampersand ends up here too; the text decoded so far is returned.
            ok = false;
            return out;
        }
    }
    return out;
}

// Every start tag of the page, in order; a failure for anything malformed.
inline std::vector<page_element> read_page(std::string_view html) {
    std::vector<page_element> elements;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        // The first ">" ends the tag, which holds only because the writer must spell it as an
        // entity inside values.
        const std::size_t close = html.find('>', i);
        if (close == std::string_view::npos) {
            ADD_FAILURE() << "unterminated tag at " << i;
            break;
        }
        std::string_view tag = html.substr(i + 1, close - i - 1);
        i = close + 1;
        // End tags, comments and the doctype carry no attributes to read.
        if (tag.starts_with('/') || tag.starts_with('!')) continue;
        // Without this the slash of a self-closing tag would be taken for the start of an
        // attribute.
        if (tag.ends_with('/')) tag.remove_suffix(1);
        page_element e;
        // With no space p is npos, so the substr below takes the whole tag as its name and the
        // attribute loop is skipped.
        std::size_t p = tag.find(' ');
        e.tag = std::string(tag.substr(0, p));
        while (p != std::string_view::npos && p < tag.size()) {
            while (p < tag.size() && tag[p] == ' ') ++p;
            if (p >= tag.size()) break;
            const std::size_t eq = tag.find("=\"", p);
            // A missing =" is passed on as npos, so one check covers both it and a missing closing
            // quote.
            const std::size_t end = eq == std::string_view::npos ? eq : tag.find('"', eq + 2);
            if (end == std::string_view::npos) {
                ADD_FAILURE() << "malformed attribute in <" << tag << ">";
                return elements;
            }
            bool ok = true;
            e.attributes[std::string(tag.substr(p, eq - p))] = decode_entities(tag.substr(eq + 2, end - eq - 2), ok);
            if (!ok) ADD_FAILURE() << "unknown entity in <" << tag << ">";
            // Continues after the closing quote, which tells this value's end from the next
            // attribute.
            p = end + 1;
        }
        elements.push_back(std::move(e));
    }
    return elements;
}

// Returns copies, so the result stays valid after the page's vector is gone.
inline std::vector<page_element> with_class(const std::vector<page_element> &page, std::string_view name) {
    std::vector<page_element> found;
    for (const page_element &e : page)
        if (e.has_class(name)) found.push_back(e);
    return found;
}

// The lanes in order, each with the marks that follow it up to the next lane.
struct page_lane {
    page_element lane;
    std::map<std::string, page_element> marks;  // by data-kind
    std::vector<std::uint64_t> slack_bins;
};

// "PIXEL:COUNT ..." added up; a failure for a malformed list.
inline std::uint64_t mark_count(const std::string &list) {
    // Adds counts and not entries: "3:2 7:1" is two pixels but three events.
    std::uint64_t total = 0;
    std::istringstream pairs(list);
    for (std::string pair; pairs >> pair;) {
        const auto colon = pair.find(':');
        if (colon == std::string::npos) {
            ADD_FAILURE() << "malformed mark " << pair;
            continue;
        }
        total += std::stoull(pair.substr(colon + 1));
    }
    return total;
}

// Relies on document order, as marks do not name their lane: each belongs to the last lane opened,
// and marks before the first lane are ignored.
inline std::vector<page_lane> read_lanes(const std::vector<page_element> &page) {
    std::vector<page_lane> lanes;
    for (const page_element &e : page) {
        if (e.has_class("lane")) {
            lanes.push_back({e, {}, {}});
        } else if (!lanes.empty() && e.has_class("marks")) {
            lanes.back().marks[e.at("data-kind")] = e;
        } else if (!lanes.empty() && e.has_class("slack")) {
            std::istringstream bins(e.at("data-bins"));
            // Stops at the first word that is not a number, so a comparison of all bins also
            // checks their count.
            for (std::uint64_t n; bins >> n;) lanes.back().slack_bins.push_back(n);
        }
    }
    return lanes;
}

// The count of a lane's marks of a kind; 0 when it has none.
inline std::uint64_t marks_of(const page_lane &lane, const std::string &kind) {
    const auto found = lane.marks.find(kind);
    // A kind without marks is a valid 0, but a marks element without its list is a failure,
    // through at().
    return found == lane.marks.end() ? 0 : mark_count(found->second.at("data-marks"));
}

}  // namespace revozavoz::test
