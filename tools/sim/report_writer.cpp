/*
 * Draws what a recorder kept as one HTML page with inline style and SVG, and puts the text on disk
 * by way of a temporary file. The page constructor fixes the run's end and the vertical layout;
 * render() then appends the header, key, timeline and figures to one string in document order.
 * x_of() turns times into pixels for the axis, bands and lanes alike, so they line up. Much of
 * what is drawn is repeated as numbers in data- attributes. The functions that touch the disk
 * return an empty string on success and a message on failure, and know nothing of the page's
 * content.
 */
#include "report_writer.hpp"

#include "command_parser.hpp"
#include "common/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace revozavoz::sim {

namespace {

// The drawing, in SVG pixels.
constexpr int label_width = 210;
constexpr int plot_left = label_width;
constexpr int plot_width = static_cast<int>(report_pixels);
constexpr int bin_width = 5;
constexpr int histogram_left = plot_left + plot_width + 24;
// From left to right: 210 for labels, 1200 of plot, a gap of 24, 20 bins of 5 and a margin of 12,
// which makes 1546.
constexpr int svg_width = histogram_left + static_cast<int>(slack_bins) * bin_width + 12;
constexpr int axis_height = 28;
constexpr int band_lane_height = 26;
// lane() and marks() place things by plain offsets that assume this height: the triggers' base is
// at top + 28, and deadline ticks end at top + 34, where the background ends too. A change here
// means going through those offsets.
constexpr int lane_height = 36;
// A lane's label shows this much of the escaped name; its tooltip shows all.
constexpr std::size_t label_chars = 26;

// The class names here are the ones the drawing code writes, among them those in kind_names. key()
// repeats the colours in its own inline styles, so a colour has to change in both places.
constexpr const char *style = R"(body{font:14px system-ui,sans-serif;margin:16px;color:#222;background:#fff}
h1{font-size:20px;margin:0 0 8px}p{margin:4px 0}code{font-size:13px}
svg{display:block;margin:12px 0}svg text{font:11px system-ui,sans-serif;fill:#222}
.grid{stroke:#ddd}.lane-bg{fill:#f6f6f6}.lane-life{fill:#e4ecf4}
.trigger{stroke:#222;fill:none}.deadline{stroke:#c33;fill:none}.ping{fill:#27c;stroke:none}
.near-miss{fill:#f90;stroke:#a60}.expiry{stroke:#d00;stroke-width:2;fill:none}
.band.init{fill:#9cd}.band.announcement{fill:#dc9}.band.expired{stroke:#d00;stroke-width:2}
.bin{fill:#888}.bin.close{fill:#f90}
table{border-collapse:collapse;margin:8px 0}td,th{border:1px solid #ccc;padding:2px 8px;text-align:right}
td:first-child,th:first-child{text-align:left}.key span{margin-right:14px}
.key i{display:inline-block;width:10px;height:10px;margin-right:4px;vertical-align:middle}
)";

// Indexed by mark_kind, so the order must follow the enum. Each name serves as CSS class and as
// data-kind.
constexpr std::string_view kind_names[mark_kinds] = {"trigger", "deadline", "ping", "near-miss", "expiry"};

// to_chars ignores the locale, so the decimal point is a dot, as SVG and the data- attributes
// need. An int64_t of nanoseconds has at most ten digits of whole seconds, which fits the buffer
// with room to spare.
std::string fixed(double value, int decimals) {
    std::array<char, 64> text{};
    const auto written =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
    return std::string(text.data(), written.ptr);
}

// Six decimals, rounded to the microsecond: 1'234'567'890 ns becomes 1.234568.
std::string seconds(std::int64_t ns) { return fixed(static_cast<double>(ns) / 1e9, 6); }
std::string seconds(duration d) { return seconds(static_cast<std::int64_t>(d.count())); }

// Only an absent name gets the placeholder; an empty one stays empty.
std::string name_text(const std::optional<std::string> &name) { return name ? html_text(*name) : "(no name)"; }

std::string_view ending_name(report_band::ending end) {
    switch (end) {
    case report_band::ending::open: return "open";
    case report_band::ending::done: return "done";
    case report_band::ending::registered: return "registered";
    case report_band::ending::expired: return "expired";
    case report_band::ending::unfinished: return "unfinished";
    case report_band::ending::replaced: return "replaced";
    }
    // Reached only by a value outside the enum. Without a default above, a compiler can warn when
    // an ending is added and not named.
    return "?";
}

// A tick step of 1, 2 or 5 times a power of ten seconds, for about eight ticks.
double tick_step(double span) {
    // The span must be above zero for the logarithm. For 3 s, rough is 0.375 and power 0.1; 0.1
    // and 0.2 are too small, so the step is 0.5 and the ticks run from 0 to 3 s, seven in all.
    const double rough = span / 8;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double m : {1.0, 2.0, 5.0})
        if (m * power >= rough) return m * power;
    // Rough lies above 5 * power: 60 s gives 7.5 with a power of 1, hence a step of 10.
    return 10 * power;
}

// Already printable ASCII (escape_bytes): only HTML's own characters remain.
std::string html_text_escaped(std::string_view printable) {
    // One pass over the input, so the ampersands of the entities it writes are not escaped again.
    // Quotes are replaced too because the result also goes into quoted attributes.
    std::string out;
    out.reserve(printable.size());
    for (const char c : printable) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

class page {
public:
    // Keeps references only: the recorder and the facts must outlive the page.
    page(const report_recorder &r, const report_facts &facts) : r_(r), facts_(facts) {
        // The exit event sets the end when there is one, otherwise the latest event does. The
        // minimum applied next keeps the division in x_of() and the logarithm in tick_step() away
        // from zero.
        const std::int64_t end = r.exit() ? std::max<std::int64_t>(0, (r.exit()->at - r.start()).count()) : r.latest();
        end_ = std::max<std::int64_t>(end, 1'000'000);  // a millisecond at least
        bands_top_ = axis_height;
        // Without bands their row takes no space. With bands and three lanes the height is 28 + 26
        // + 3 * 36 + 8 = 170.
        lanes_top_ = bands_top_ + (r.bands().empty() ? 0 : band_lane_height);
        height_ = lanes_top_ + static_cast<int>(r.lanes().size()) * lane_height + 8;
    }

    std::string render() {
        out_ +=
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>revozavoz-sim report</title><style>";
        out_ += style;
        out_ += "</style></head><body>\n<h1>revozavoz-sim report</h1>\n";
        header();
        key();
        timeline();
        figures();
        out_ += "</body></html>\n";
        // Moves the member out, since returning it by name would copy the whole page. The page is
        // spent afterwards: call render() once.
        return std::move(out_);
    }

private:
    // Relative to the plot, so callers add plot_left. In a run of 10 s, 2.5 s is pixel 300; the
    // end itself would be 1200 and is drawn at 1199. The product is taken in double, where a long
    // run times 1200 cannot overflow.
    int x_of(std::int64_t ns) const {
        const double x = static_cast<double>(ns) * plot_width / static_cast<double>(end_);
        return static_cast<int>(std::clamp(x, 0.0, plot_width - 1.0));
    }

    void header() {
        out_ += "<p class=\"run\" data-status=\"" + std::to_string(facts_.status) + "\" data-end=\"" + seconds(end_) +
                "\" data-lanes=\"" + std::to_string(r_.lanes().size()) + "\"";
        const std::optional<event> &exit = r_.exit();
        // An exit event may come without a summary, so the counts are tested for separately here
        // and below.
        if (exit && exit->summary)
            out_ += " data-clients=\"" + std::to_string(exit->summary->clients) + "\" data-triggers=\"" +
                    std::to_string(exit->summary->triggers) + "\" data-expiries=\"" +
                    std::to_string(exit->summary->expiries) + "\"";
        out_ += ">Program: <code>";
        // Appended, not concatenated: GCC 12 at -O3 warns falsely (-Wrestrict) on " " + text.
        for (std::size_t i = 0; i < facts_.program.size(); ++i) {
            if (i > 0) out_ += ' ';
            out_ += html_text(facts_.program[i]);
        }
        out_ += "</code></p>\n<p>Run of " + fixed(static_cast<double>(end_) / 1e9, 3) + " s; ";
        if (exit) {
            // A value means death by that signal. Without one, status is read unchecked, so the
            // exit event must carry one of the two.
            out_ += exit->value ? "the program was killed by signal " + std::to_string(*exit->value) + " (" +
                                      tools::signal_name(static_cast<int>(*exit->value)) + ")"
                                : "the program exited with status " + std::to_string(*exit->status);
        } else {
            out_ += "the run ended before the program's end was seen: what happened so far";
        }
        out_ += "; revozavoz-sim exited with status " + std::to_string(facts_.status) + ".";
        if (exit && exit->summary)
            out_ += " " + std::to_string(exit->summary->clients) + " clients, " +
                    std::to_string(exit->summary->triggers) + " triggers, " + std::to_string(exit->summary->expiries) +
                    " expiries.";
        if (r_.reset_at())
            out_ += " The simulated reset came at " + fixed(static_cast<double>(*r_.reset_at()) / 1e9, 3) + " s.";
        out_ += "</p>\n";
        // The comparison also keeps the subtraction from wrapping below zero.
        if (exit && exit->summary && exit->summary->clients > r_.lanes().size())
            out_ += "<p class=\"more\" data-more=\"" + std::to_string(exit->summary->clients - r_.lanes().size()) +
                    "\">Lanes for the first " + std::to_string(r_.lanes().size()) + " clients; " +
                    std::to_string(exit->summary->clients - r_.lanes().size()) + " more are not drawn.</p>\n";
        if (r_.bands_not_kept() > 0)
            out_ += "<p class=\"more\">" + std::to_string(r_.bands_not_kept()) +
                    " more init phases and announcements are not drawn.</p>\n";
    }

    void key() {
        out_ +=
            "<p class=\"key\"><span><i style=\"background:#222\"></i>triggers (taller: more in a pixel)</span>"
            "<span><i style=\"background:#c33\"></i>deadline of each countdown</span>"
            "<span><i style=\"background:#27c\"></i>ping</span>"
            "<span><i style=\"background:#f90\"></i>near miss</span>"
            "<span><i style=\"background:#d00\"></i>expiry</span>"
            "<span><i style=\"background:#9cd\"></i>init phase</span>"
            "<span><i style=\"background:#dc9\"></i>announcement</span>"
            "<span>right: slack of each trigger, 0 to 100 % of the timeout</span></p>\n";
    }

    void timeline() {
        const std::string w = std::to_string(svg_width), h = std::to_string(height_);
        out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline\" width=\"" + w + "\" height=\"" + h +
                "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
        // SVG paints in document order: the grid goes first, and bands and lanes are drawn over
        // it.
        axis();
        if (!r_.bands().empty()) bands();
        for (std::size_t i = 0; i < r_.lanes().size(); ++i) lane(i);
        out_ += "</svg>\n";
    }

    void axis() {
        const double span = static_cast<double>(end_) / 1e9;
        const double step = tick_step(span);
        out_ += "<g class=\"axis\">";
        // Each tick is computed from i, so rounding errors do not add up. The small tolerance
        // saves a tick at the very end: for 0.3 s the step is 0.05, and 6 * 0.05 comes out
        // slightly above 0.3 in double.
        for (int i = 0; static_cast<double>(i) * step <= span * (1 + 1e-9); ++i) {
            const double t = i * step;
            const int x = plot_left + x_of(static_cast<std::int64_t>(t * 1e9));
            char label[32];
            std::snprintf(label, sizeof label, "%g s", t);
            // The .5 puts the line through the middle of a pixel, so that a stroke one pixel wide
            // stays sharp and does not spread over two.
            out_ += "<line class=\"grid\" x1=\"" + std::to_string(x) + ".5\" x2=\"" + std::to_string(x) +
                    ".5\" y1=\"20\" y2=\"" + std::to_string(height_ - 8) + "\"/><text x=\"" + std::to_string(x) +
                    "\" y=\"14\" text-anchor=\"middle\">" + label + "</text>";
        }
        out_ += "<text x=\"" + std::to_string(histogram_left) + "\" y=\"14\">slack 0-100 %</text></g>\n";
    }

    void bands() {
        out_ += "<g class=\"program-lane\"><text x=\"4\" y=\"" + std::to_string(bands_top_ + 16) +
                "\">init, announcements</text>";
        for (const report_band &b : r_.bands()) {
            const bool init = b.what == report_band::kind::init;
            // The recorder sets a band's end time only when it ends the band; one still open has 0
            // there and is drawn to the run's end.
            const std::int64_t to = b.end == report_band::ending::open ? end_ : b.to;
            // At least one pixel, so that a phase shorter than a pixel can still be seen.
            const int x = x_of(b.from), width = std::max(1, x_of(to) - x);
            out_ += std::string("<rect class=\"band ") + (init ? "init" : "announcement") +
                    (b.end == report_band::ending::expired ? " expired" : "") + "\" data-kind=\"" +
                    (init ? "init" : "announcement") + "\" data-end=\"" + std::string(ending_name(b.end)) +
                    "\" data-from=\"" + seconds(b.from) + "\" data-to=\"" + seconds(to) + "\"";
            if (b.name) out_ += " data-name=\"" + html_text(*b.name) + "\"";
            // Init phases above, announcements below.
            out_ += " x=\"" + std::to_string(plot_left + x) + "\" y=\"" + std::to_string(bands_top_ + (init ? 2 : 13)) +
                    "\" width=\"" + std::to_string(width) + "\" height=\"10\"><title>" +
                    (init ? std::string("init phase") : "announcement of " + name_text(b.name)) + " by pid " +
                    std::to_string(b.pid) + ", limit " + std::to_string(b.limit) + ", " +
                    std::string(ending_name(b.end)) + "</title></rect>";
        }
        out_ += "</g>\n";
    }

    void lane(std::size_t index) {
        const report_lane &l = r_.lanes()[index];
        const int top = lanes_top_ + static_cast<int>(index) * lane_height;
        const int base = top + 28;
        // Per pixel: the counts of the columns that fall on it.
        std::array<std::vector<std::uint64_t>, mark_kinds> pixels;
        // Two sources add up here: deadlines the columns never reached, and below, those in
        // columns that start at or after the end.
        std::uint64_t after_end = r_.held(index);
        for (std::size_t k = 0; k < mark_kinds; ++k) {
            // No mark of this kind came. Its pixels stay empty as well, and no path is written for
            // it.
            if (l.marks[k].empty()) continue;
            pixels[k].assign(report_pixels, 0);
            for (std::size_t c = 0; c < report_columns; ++c) {
                const std::uint32_t n = l.marks[k][c];
                if (n == 0) continue;
                // A column counts as its left edge. With an end of 1 s and columns of 524'288 ns,
                // column 1000 starts at about 0.524 s and falls on pixel 629.
                const std::int64_t at = static_cast<std::int64_t>(c) * r_.column_width();
                // Without this test x_of() would clamp late deadlines to the last pixel and show
                // them as due within the run. Marks of other kinds are happenings of the run and
                // may be clamped.
                if (k == static_cast<std::size_t>(mark_kind::deadline) && at >= end_)
                    after_end += n;
                else
                    pixels[k][static_cast<std::size_t>(x_of(at))] += n;
            }
        }
        // The name attribute is left out when there is no name, which keeps that case apart from
        // an empty name.
        out_ += "<g class=\"lane\" data-lane=\"" + std::to_string(index) + "\" data-pid=\"" + std::to_string(l.pid) +
                "\"" + (l.name ? " data-name=\"" + html_text(*l.name) + "\"" : std::string()) +
                " data-deadlines-after-end=\"" + std::to_string(after_end) + "\">";
        out_ += "<title>" + name_text(l.name) + ", pid " + std::to_string(l.pid) + "</title>";
        out_ += "<rect class=\"lane-bg\" x=\"" + std::to_string(plot_left) + "\" y=\"" + std::to_string(top + 2) +
                "\" width=\"" + std::to_string(plot_width) + "\" height=\"" + std::to_string(lane_height - 4) + "\"/>";
        // A lane that was not closed lasts to the right edge, however early its last event came.
        const int life_x = x_of(l.first), life_end = l.closed ? x_of(l.last) : plot_width - 1;
        out_ += "<rect class=\"lane-life\" x=\"" + std::to_string(plot_left + life_x) + "\" y=\"" +
                std::to_string(top + 2) + "\" width=\"" + std::to_string(std::max(1, life_end - life_x)) +
                "\" height=\"" + std::to_string(lane_height - 4) + "\"/>";
        // Shortened before the HTML escaping, so that an entity such as the one for an ampersand
        // is never cut in half. 30 characters become the first 23 and three dots, 26 in all.
        std::string label = l.name ? escape_bytes(*l.name) : "(no name)";
        if (label.size() > label_chars) {
            label.resize(label_chars - 3);
            label += "...";
        }
        out_ += "<text x=\"4\" y=\"" + std::to_string(top + 16) + "\">" + html_text_escaped(label) +
                "</text><text x=\"4\" y=\"" + std::to_string(top + 29) + "\">pid " + std::to_string(l.pid) + "</text>";
        // In enum order, which is also the painting order; marks() relies on it to keep near
        // misses and expiries on top.
        for (std::size_t k = 0; k < mark_kinds; ++k)
            if (!pixels[k].empty()) marks(static_cast<mark_kind>(k), pixels[k], top, base);
        histogram(l, base);
        out_ += "</g>\n";
    }

    // One path per kind: a mark on each pixel that has one, data-marks
    // listing PIXEL:COUNT. Near misses and expiries are drawn over the rest.
    void marks(mark_kind kind, const std::vector<std::uint64_t> &pixels, int top, int base) {
        // Both strings are built in one pass: list holds the exact counts, d the shapes, in which
        // only a trigger's height depends on the count.
        std::string list, d;
        for (std::size_t p = 0; p < pixels.size(); ++p) {
            const std::uint64_t n = pixels[p];
            if (n == 0) continue;
            const std::string x = std::to_string(plot_left + static_cast<int>(p));
            if (!list.empty()) list += ' ';
            list += std::to_string(p) + ":" + std::to_string(n);
            switch (kind) {
            case mark_kind::trigger: {
                // Grows with the logarithm, so that busy pixels differ without leaving the lane: 1
                // trigger gives 10, 8 give 16, and 64 or more the full 22, which reaches up to top
                // + 6.
                const int height = std::min(22, 10 + static_cast<int>(2 * std::log2(static_cast<double>(n))));
                d += "M" + x + ".5 " + std::to_string(base) + "v-" + std::to_string(height);
                break;
            }
            case mark_kind::deadline: d += "M" + x + ".5 " + std::to_string(base + 1) + "v5"; break;
            case mark_kind::ping: d += "M" + x + " " + std::to_string(top + 6) + "h3v3h-3z"; break;
            // A triangle with its tip at the pixel's centre, 7 high and 8 wide at the foot.
            case mark_kind::near_miss: d += "M" + x + ".5 " + std::to_string(top + 2) + "l4 7h-8z"; break;
            // A cross of 8 by 8: one diagonal, a move back up the right side without drawing, then
            // the other diagonal.
            case mark_kind::expiry: d += "M" + x + " " + std::to_string(top + 4) + "l8 8m0-8l-8 8"; break;
            }
        }
        const std::string_view name = kind_names[static_cast<std::size_t>(kind)];
        out_ += "<path class=\"marks " + std::string(name) + "\" data-kind=\"" + std::string(name) +
                "\" data-marks=\"" + list + "\" d=\"" + d + "\"/>";
    }

    void histogram(const report_lane &l, int base) {
        // Heights are relative to the lane's own fullest bin, so bars of two lanes do not compare;
        // data-bins holds the counts themselves.
        const std::uint64_t most = *std::max_element(l.slack.begin(), l.slack.end());
        std::string bins;
        for (const std::uint64_t n : l.slack) {
            if (!bins.empty()) bins += ' ';
            bins += std::to_string(n);
        }
        out_ += "<g class=\"slack\" data-bins=\"" + bins + "\"><line class=\"grid\" x1=\"" +
                std::to_string(histogram_left) + "\" x2=\"" +
                std::to_string(histogram_left + static_cast<int>(slack_bins) * bin_width) + "\" y1=\"" +
                std::to_string(base) + ".5\" y2=\"" + std::to_string(base) + ".5\"/>";
        // A lane without any recorded slack draws just the base line, and the division by most is
        // never reached.
        for (std::size_t i = 0; i < slack_bins && most > 0; ++i) {
            if (l.slack[i] == 0) continue;
            // With 200 in the fullest bin, 50 gives 6 of 24 pixels. A single trigger would round
            // down to 0 and gets 1, so a rare close call still shows.
            const int height =
                std::max(1, static_cast<int>(24.0 * static_cast<double>(l.slack[i]) / static_cast<double>(most)));
            // Bins 0 to 3 of 20, a slack below 20 % of the timeout, are coloured as close.
            out_ += std::string("<rect class=\"bin") + (i < slack_bins / 5 ? " close" : "") + "\" x=\"" +
                    std::to_string(histogram_left + static_cast<int>(i) * bin_width) + "\" y=\"" +
                    std::to_string(base - height) + "\" width=\"" + std::to_string(bin_width - 1) + "\" height=\"" +
                    std::to_string(height) + "\"/>";
        }
        out_ += "</g>";
    }

    // The summary's figures, each record beside the lane of the same process and name.
    void figures() {
        out_ +=
            "<table class=\"figures\"><tr><th>client</th><th>pid</th><th>triggers</th><th>expiries</th>"
            "<th>near misses</th><th>least slack (s)</th><th>least slack (%)</th><th>gap p50 (s)</th>"
            "<th>gap p99 (s)</th><th>gap max (s)</th></tr>\n";
        // Each lane goes to one record at most: when several records share pid and name, they take
        // the matching lanes in order.
        std::vector<bool> matched(r_.lanes().size(), false);
        for (const client_record &c : r_.clients()) {
            std::string lane_attribute;
            for (std::size_t i = 0; i < r_.lanes().size(); ++i) {
                const report_lane &l = r_.lanes()[i];
                // Two absent names compare equal, so nameless clients are paired by pid alone. A
                // record that finds no lane keeps its row, without data-lane.
                if (matched[i] || l.pid != c.pid || l.name != c.name) continue;
                matched[i] = true;
                lane_attribute = " data-lane=\"" + std::to_string(i) + "\"";
                break;
            }
            out_ += "<tr class=\"client\"" + lane_attribute + " data-pid=\"" + std::to_string(c.pid) + "\"" +
                    (c.name ? " data-name=\"" + html_text(*c.name) + "\"" : std::string()) + " data-triggers=\"" +
                    std::to_string(c.triggers) + "\" data-expiries=\"" + std::to_string(c.expiries) +
                    "\" data-near-misses=\"" + std::to_string(c.near_misses) + "\"";
            // The gap figures are shown only together with a least slack; without one the row gets
            // neither these attributes nor numbers in the cells.
            if (c.least_slack)
                out_ += " data-least-slack=\"" + seconds(c.least_slack->slack()) + "\" data-least-fraction=\"" +
                        fixed(c.least_slack->fraction(), 6) + "\" data-gap-p50=\"" + seconds(c.gap_p50) +
                        "\" data-gap-p99=\"" + seconds(c.gap_p99) + "\" data-gap-max=\"" + seconds(c.gap_max) + "\"";
            out_ += "><td>" + name_text(c.name) + "</td><td>" + std::to_string(c.pid) + "</td><td>" +
                    std::to_string(c.triggers) + "</td><td>" + std::to_string(c.expiries) + "</td><td>" +
                    std::to_string(c.near_misses) + "</td>";
            if (c.least_slack)
                out_ += "<td>" + fixed(std::chrono::duration<double>(c.least_slack->slack()).count(), 3) + "</td><td>" +
                        fixed(c.least_slack->fraction() * 100, 1) + "</td><td>" + seconds(c.gap_p50) + "</td><td>" +
                        seconds(c.gap_p99) + "</td><td>" + seconds(c.gap_max) + "</td>";
            else
                out_ += "<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td>";
            // Both branches above write five cells, to match the header's ten columns.
            out_ += "</tr>\n";
        }
        out_ += "</table>\n";
    }

    const report_recorder &r_;
    const report_facts &facts_;
    std::int64_t end_ = 0;
    int bands_top_ = 0;
    int lanes_top_ = 0;
    int height_ = 0;
    std::string out_;
};

struct split_path {
    std::string directory;
    std::string base;
};

split_path split(const std::string &path) {
    // "r.html" gives "." and "r.html", "/r.html" gives "/" and "r.html", and "out/" gives "out"
    // and an empty base, which create_temporary() refuses as a directory.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Creates the temporary file beside path (0666 less the umask, like any
// output file); -1 with errno set when it cannot.
int create_temporary(const std::string &path, std::string &temporary) {
    const split_path parts = split(path);
    if (parts.base.empty()) {
        errno = EISDIR;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // In the target's own directory, because rename() cannot cross file systems. For
        // "out/r.html" and pid 1234 the first try is "out/.r.html.tmp1234-0".
        temporary =
            parts.directory + "/." + parts.base + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        // O_EXCL makes open() fail when the name is taken, so no existing file is truncated or
        // written to.
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name is worth another try; any other error would most likely repeat, and
        // goes back to the caller in errno.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Takes the error as an argument, so callers read errno before building the message can change it.
std::string failure(const std::string &path, int error) {
    return "cannot write report " + path + ": " + tools::errno_message(error);
}

}  // namespace

// Bytes first, HTML second: html_text_escaped() expects printable ASCII.
std::string html_text(std::string_view raw) { return html_text_escaped(escape_bytes(raw)); }

std::string render_report(const report_recorder &recorder, const report_facts &facts) {
    return page(recorder, facts).render();
}

// The report appears under path only by the final rename, so a failure before it leaves an earlier
// report as it was.
std::string write_report(const std::string &path, std::string_view text) {
    std::string temporary;
    const int fd = create_temporary(path, temporary);
    if (fd < 0) return failure(path, errno);
    int error = 0;
    for (std::size_t done = 0; done < text.size() && error == 0;) {
        // write() may take only part of the text, so the loop goes on from done. An interrupted
        // call is repeated; a return of 0 becomes EIO, as the loop might otherwise never end.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close(). An earlier error is kept, being
    // nearer the cause.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        // The temporary file still exists whenever an error is set, also when the rename was what
        // failed.
        unlink(temporary.c_str());
        return failure(path, error);
    }
    return {};
}

// Tries out what write_report() will need, without touching path itself: a temporary file is
// created beside it and removed again.
std::string check_report_path(const std::string &path) {
    struct stat existing {};
    // Needs its own test: a temporary file beside a directory can be created, and only the rename
    // onto it would fail. A path that does not exist yet passes.
    if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return failure(path, EISDIR);
    std::string temporary;
    const int fd = create_temporary(path, temporary);
    if (fd < 0) return failure(path, errno);
    ::close(fd);
    unlink(temporary.c_str());
    return {};
}

}  // namespace revozavoz::sim
