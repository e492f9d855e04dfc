/*
 * Reads the resource and model files, both plain text with one "key value..." entry a line.
 * read_entries() splits a file into entries, and the two loaders check each entry's key, value
 * count and range before storing it. Failures to open or read become FileError, and bad contents
 * become FormatError. parse_number() and split_list() also serve the detector's own text
 * arguments.
 */
#include "settings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace kestrik {

FileError::FileError(const std::string& path, const std::string& problem, int error_number)
    : std::runtime_error(problem + ": '" + path + "'"), path_(path), problem_(problem), error_number_(error_number) {}

namespace {

const char* const kSpaces = " \t\r\n";

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(kSpaces);
    if (first == std::string::npos) return "";
    // Once a first non-space exists the last one does too, so the length is at least 1.
    return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

// One "key value..." line of a settings file, with its position for messages.
struct Entry {
    int line;
    std::string key;
    std::vector<std::string> values;
};

std::vector<Entry> read_entries(const std::string& path, const char* kind) {
    std::ifstream in(path);
    if (!in) {
        // Copied at once, because building the message may change errno.
        const int error_number = errno;
        throw FileError(path, std::string("cannot open ") + kind + " (" + std::strerror(error_number) + ")",
                        error_number);
    }
    std::vector<Entry> entries;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        // Drops a trailing comment; without a '#', find() gives npos and the whole line stays.
        // "tone 440 200 # low" yields the key "tone" and two values.
        std::istringstream words(text.substr(0, text.find('#')));
        Entry entry{line, "", {}};
        // Blank and comment-only lines give no entry but still advance the line number.
        if (!(words >> entry.key)) continue;
        for (std::string word; words >> word;) entry.values.push_back(word);
        entries.push_back(entry);
    }
    // The loop ends in the same way at the end of the file and on a read error; without this test
    // a partly read file would pass as complete.
    if (in.bad()) throw FileError(path, std::string("cannot read ") + kind, EIO);
    return entries;
}

[[noreturn]] void fail(const std::string& path, int line, const std::string& problem) {
    throw FormatError(path + ":" + std::to_string(line) + ": " + problem);
}

// The caller must run expect_values() first, as the index is not checked here. NaN, which would
// slip through the range comparison, is already refused by parse_number().
double number_in(const std::string& path, const Entry& entry, std::size_t index, double low, double high) {
    double value = 0;
    if (!parse_number(entry.values[index], value))
        fail(path, entry.line, "'" + entry.key + "' needs a number, got '" + entry.values[index] + "'");
    if (value < low || value > high) {
        std::ostringstream range;
        range << "'" << entry.key << "' must lie in [" << low << ", " << high << "], got " << value;
        fail(path, entry.line, range.str());
    }
    return value;
}

void expect_values(const std::string& path, const Entry& entry, std::size_t count) {
    if (entry.values.size() != count)
        fail(path, entry.line,
             "'" + entry.key + "' takes " + std::to_string(count) + " value" + (count == 1 ? "" : "s") +
                 ", got " + std::to_string(entry.values.size()));
}

}  // namespace

// from_chars ignores the locale but does not skip leading spaces, hence the trim. It stops at the
// first character that does not fit, so "0.5x" fails the end test, and it accepts "inf" and "nan",
// which isfinite refuses. The value may have been overwritten even when the result is false.
bool parse_number(const std::string& text, double& value) {
    const std::string trimmed = trim(text);
    const char* end = trimmed.data() + trimmed.size();
    const auto result = std::from_chars(trimmed.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    if (trim(text).empty()) return items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) items.push_back(trim(item));
    // getline yields nothing after a final comma, so the empty item is added here: "a,b," gives
    // three items, and load_models() can reject the last.
    if (!text.empty() && text.back() == ',') items.push_back("");
    return items;
}

// Driven by the table of ranges: every key in it must appear exactly once, in any order, and any
// other key is an error.
FrontendSettings load_frontend_settings(const std::string& path) {
    struct Range {
        double low, high;
        bool whole;
    };
    // The lower limit on frame_ms also protects the detector, which divides by it; 5 ms still
    // gives a frame of 80 samples.
    const std::map<std::string, Range> ranges = {
        {"frame_ms", {5, 100, true}},
        {"silence_rms", {0, 32768, false}},
        {"noise_gate_rms", {0, 32768, false}},
        {"reference_amplitude", {1, 32768, false}},
        {"high_sensitivity", {0, 1, false}},
        {"duration_share", {0.05, 1, false}},
        {"gap_ms", {0, 1000, true}},
    };
    std::map<std::string, double> values;
    for (const Entry& entry : read_entries(path, "resource file")) {
        const auto range = ranges.find(entry.key);
        if (range == ranges.end()) fail(path, entry.line, "unknown setting '" + entry.key + "'");
        if (values.count(entry.key)) fail(path, entry.line, "setting '" + entry.key + "' given twice");
        expect_values(path, entry, 1);
        const double value = number_in(path, entry, 0, range->second.low, range->second.high);
        // Checked before the casts to int below, which would silently turn 12.5 into 12.
        if (range->second.whole && value != std::floor(value))
            fail(path, entry.line, "'" + entry.key + "' must be a whole number of milliseconds");
        values[entry.key] = value;
    }
    // Runs after the whole file is read, so the message has no line number to give.
    for (const auto& range : ranges)
        if (!values.count(range.first))
            throw FormatError(path + ": missing setting '" + range.first + "'");

    FrontendSettings settings;
    settings.frame_ms = static_cast<int>(values["frame_ms"]);
    settings.silence_rms = values["silence_rms"];
    settings.noise_gate_rms = values["noise_gate_rms"];
    settings.reference_amplitude = values["reference_amplitude"];
    settings.high_sensitivity = values["high_sensitivity"];
    settings.duration_share = values["duration_share"];
    settings.gap_ms = static_cast<int>(values["gap_ms"]);
    return settings;
}

// Tones are kept in file order, which is the order the detector expects to hear them in. Without a
// sensitivity line the model starts at 0.5.
HotwordModel load_hotword_model(const std::string& path) {
    HotwordModel model{path, "", 0.5, {}};
    for (const Entry& entry : read_entries(path, "model file")) {
        if (entry.key == "name") {
            expect_values(path, entry, 1);
            model.name = entry.values[0];
        } else if (entry.key == "sensitivity") {
            expect_values(path, entry, 1);
            model.sensitivity = number_in(path, entry, 0, 0, 1);
        } else if (entry.key == "tone") {
            expect_values(path, entry, 2);
            // The upper limit stays below 8000 Hz, half the detector's sample rate, beyond which a
            // frequency cannot be told from a lower one.
            const double frequency = number_in(path, entry, 0, 50, 7950);
            const double duration = number_in(path, entry, 1, 10, 10000);
            // A fraction of a millisecond is cut off, so 10.7 becomes 10.
            model.tones.push_back({frequency, static_cast<int>(duration)});
        } else {
            fail(path, entry.line, "unknown entry '" + entry.key + "'");
        }
    }
    // Detector::advance() takes the index of the last tone without checking for an empty list.
    if (model.tones.empty()) throw FormatError(path + ": a model needs at least one 'tone' line");
    return model;
}

}  // namespace kestrik
