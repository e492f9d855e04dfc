// The detector behind KestrikDetect: a noise gate, per-frame tone filters and
// one small state machine per hotword.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"

namespace kestrik {

constexpr int kSampleRate = 16000;
constexpr int kNumChannels = 1;
constexpr int kBitsPerSample = 16;

// Power of one frequency in a frame (Goertzel filter), as |DFT|^2.
double tone_power(const std::vector<float>& frame, double frequency_hz);

class Detector {
public:
    Detector(const std::string& resource_filename, const std::string& model_str);

    void reset();
    int run(const char* data, std::size_t length);
    void set_sensitivity(const std::string& text);
    void set_high_sensitivity(const std::string& text);
    std::string sensitivity() const;
    void set_audio_gain(float gain);
    void update_model();
    int num_hotwords() const { return static_cast<int>(models_.size()); }
    void apply_frontend(bool on) { frontend_ = on; }

private:
    // Progress of one hotword through its tone sequence.
    struct Tracker {
        std::size_t step = 0;
        int heard = 0;        // frames of the current tone heard so far
        int missed = 0;       // frames in a row without the expected tone
        bool armed = true;    // false while the final tone of a detection lasts
    };

    std::vector<double> parse_per_hotword(const std::string& text, const char* method) const;
    bool tone_present(std::size_t hotword, double frequency_hz, double frame_energy) const;
    int min_frames(const ToneStep& step) const;
    bool advance(std::size_t hotword, double frame_energy);
    int finish_frame(double& energy);

    std::string model_str_;
    FrontendSettings settings_;
    std::size_t frame_samples_;
    std::vector<HotwordModel> models_;
    std::vector<double> sensitivity_;
    std::vector<double> high_sensitivity_;
    std::vector<Tracker> trackers_;
    std::vector<float> frame_;
    float gain_ = 1.0f;
    bool frontend_ = false;
};

}  // namespace kestrik
