// Resource and model files of the demo detector, and the errors they raise.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrik {

// A file that cannot be opened or read; maps to Python's OSError.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& path, const std::string& problem, int error_number);
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }
    int error_number() const { return error_number_; }

private:
    std::string path_;
    std::string problem_;
    int error_number_;
};

// A file whose contents break its format; what() reads "<file>:<line>: <problem>".
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FrontendSettings {
    int frame_ms;                // analysis frame length
    double silence_rms;          // frames quieter than this count as silence
    double noise_gate_rms;       // the noise gate zeroes frames quieter than this
    double reference_amplitude;  // tone amplitude needed at sensitivity 0
    double high_sensitivity;     // default for every hotword, see SetHighSensitivity
    double duration_share;       // share of each tone's duration that must be heard
    int gap_ms;                  // longest dropout a sequence survives
};

struct ToneStep {
    double frequency_hz;
    int duration_ms;
};

struct HotwordModel {
    std::string path;
    std::string name;
    double sensitivity;  // the default until SetSensitivity is called
    std::vector<ToneStep> tones;
};

FrontendSettings load_frontend_settings(const std::string& path);
HotwordModel load_hotword_model(const std::string& path);

// Splits "a, b,c" into trimmed items; an empty text gives no items.
std::vector<std::string> split_list(const std::string& text);

// Parses a whole string as a number; returns false when anything is left over.
bool parse_number(const std::string& text, double& value);

}  // namespace kestrik
