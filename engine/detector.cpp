/*
 * Turns a stream of 16-bit audio into hotword hits. run() decodes bytes into scaled samples and
 * fills frame_; each full frame goes to finish_frame(), which measures and gates it and then lets
 * advance() move every hotword's tracker, using tone_present() as its ear. The partial frame and
 * the trackers outlive a call, so a tone sequence may span several calls. The sensitivities and
 * trackers are indexed by hotword like models_ and must keep its length.
 */
#include "detector.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace kestrik {

namespace {

const double kPi = 3.14159265358979323846;

std::vector<HotwordModel> load_models(const std::string& model_str) {
    const std::vector<std::string> paths = split_list(model_str);
    if (paths.empty()) throw std::invalid_argument("model string names no model file: '" + model_str + "'");
    std::vector<HotwordModel> models;
    for (const std::string& path : paths) {
        if (path.empty()) throw std::invalid_argument("model string has an empty file name: '" + model_str + "'");
        models.push_back(load_hotword_model(path));
    }
    return models;
}

std::vector<double> default_sensitivities(const std::vector<HotwordModel>& models) {
    std::vector<double> values;
    for (const HotwordModel& model : models) values.push_back(model.sensitivity);
    return values;
}

}  // namespace

// Runs a two-state recurrence over the samples and combines the final states, so no complex
// arithmetic is needed. A sine of amplitude A filling n samples with whole cycles gives (A * n /
// 2)^2.
double tone_power(const std::vector<float>& frame, double frequency_hz) {
    const double coefficient = 2.0 * std::cos(2.0 * kPi * frequency_hz / kSampleRate);
    double s1 = 0, s2 = 0;
    for (float x : frame) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The initialisers run in the order of the header's declarations: frame_samples_ reads settings_,
// and the per-hotword vectors read models_, so those members must stay declared first. A frame_ms
// of 20 gives 20 * 16000 / 1000 = 320 samples.
Detector::Detector(const std::string& resource_filename, const std::string& model_str)
    : model_str_(model_str),
      settings_(load_frontend_settings(resource_filename)),
      frame_samples_(static_cast<std::size_t>(settings_.frame_ms) * kSampleRate / 1000),
      models_(load_models(model_str)),
      sensitivity_(default_sensitivities(models_)),
      high_sensitivity_(models_.size(), settings_.high_sensitivity),
      trackers_(models_.size()) {
    frame_.reserve(frame_samples_);
}

// Drops the partial frame and all progress, but keeps sensitivities, gain and the front-end
// switch.
void Detector::reset() {
    std::fill(trackers_.begin(), trackers_.end(), Tracker{});
    frame_.clear();
}

void Detector::update_model() {
    // Loaded into a local first, so a file that fails to load leaves the running detector as it
    // was.
    std::vector<HotwordModel> models = load_models(model_str_);
    // With an unchanged count the current sensitivities stay, matched by position, even if the
    // files now give other defaults.
    if (models.size() != models_.size()) {
        sensitivity_ = default_sensitivities(models);
        high_sensitivity_.assign(models.size(), settings_.high_sensitivity);
    }
    models_ = std::move(models);
    // Old progress could point past the end of a shorter tone sequence.
    trackers_.assign(models_.size(), Tracker{});
}

// Returns only when every item has passed, so a failed setter leaves the old values in force. With
// two hotwords, "0.5,0.6" is accepted and "0.5" throws.
std::vector<double> Detector::parse_per_hotword(const std::string& text, const char* method) const {
    const std::vector<std::string> items = split_list(text);
    if (items.size() != models_.size())
        throw std::invalid_argument(std::string(method) + ": expected " + std::to_string(models_.size()) +
                                    " comma-separated value(s), one per hotword, got " +
                                    std::to_string(items.size()) + " in '" + text + "'");
    std::vector<double> values;
    for (const std::string& item : items) {
        double value = 0;
        if (!parse_number(item, value))
            throw std::invalid_argument(std::string(method) + ": '" + item + "' is not a number");
        if (value < 0 || value > 1)
            throw std::invalid_argument(std::string(method) + ": " + item + " is outside [0, 1]");
        values.push_back(value);
    }
    return values;
}

void Detector::set_sensitivity(const std::string& text) {
    sensitivity_ = parse_per_hotword(text, "SetSensitivity");
}

void Detector::set_high_sensitivity(const std::string& text) {
    high_sensitivity_ = parse_per_hotword(text, "SetHighSensitivity");
}

std::string Detector::sensitivity() const {
    std::ostringstream out;
    // The classic locale keeps the decimal point a '.', as parse_number() expects; a decimal comma
    // would look like a separator.
    out.imbue(std::locale::classic());
    for (std::size_t i = 0; i < sensitivity_.size(); ++i) out << (i ? "," : "") << sensitivity_[i];
    return out.str();
}

void Detector::set_audio_gain(float gain) {
    // NaN needs the isfinite test, since NaN < 0 is false.
    if (!std::isfinite(gain) || gain < 0) {
        std::ostringstream message;
        message << "SetAudioGain: gain must be a finite number >= 0, got " << gain;
        throw std::invalid_argument(message.str());
    }
    gain_ = gain;
}

// Rounds down: 300 ms at a share of 0.5 and 20 ms frames is 7.5, so 7. The minimum of 1 keeps
// advance() from passing over a tone never heard.
int Detector::min_frames(const ToneStep& step) const {
    return std::max(1, static_cast<int>(step.duration_ms * settings_.duration_share / settings_.frame_ms));
}

// A tone counts when it is loud enough for the hotword's sensitivity and
// carries enough of the frame's energy for its high sensitivity.
bool Detector::tone_present(std::size_t hotword, double frequency_hz, double frame_energy) const {
    // Also prevents a division by zero in the share below.
    if (frame_energy <= 0) return false;
    const double n = static_cast<double>(frame_.size());
    const double power = tone_power(frame_, frequency_hz);
    // For a pure sine of amplitude A, the power (A * n / 2)^2 gives back A here, and with a frame
    // energy of A^2 * n / 2 the share comes to 1.
    const double amplitude = 2.0 * std::sqrt(power) / n;
    const double share = 2.0 * power / (n * frame_energy);
    // With a reference of 1000, sensitivity 0.5 asks for an amplitude of 500; high sensitivity 0.3
    // asks for a share of 0.7.
    return amplitude >= settings_.reference_amplitude * (1.0 - sensitivity_[hotword]) &&
           share >= 1.0 - high_sensitivity_[hotword];
}

// Moves one hotword's state machine on by the current frame; true when its
// sequence has just completed.
bool Detector::advance(std::size_t hotword, double frame_energy) {
    Tracker& t = trackers_[hotword];
    const std::vector<ToneStep>& tones = models_[hotword].tones;
    // Needs at least one tone, which load_hotword_model() guarantees; on an empty list the
    // subtraction would wrap.
    const std::size_t last = tones.size() - 1;
    // Whole frames only: 50 ms at 20 ms a frame allows 2 missed frames, and the third restarts the
    // sequence.
    const int gap_frames = settings_.gap_ms / settings_.frame_ms;
    const auto present = [&](std::size_t step) {
        return tone_present(hotword, tones[step].frequency_hz, frame_energy);
    };

    if (!t.armed) {
        // A final tone that goes on sounding after a detection must stop first, or it could be
        // counted again.
        if (present(last)) return false;
        t.armed = true;
    }
    if (t.heard > 0 && present(t.step)) {
        ++t.heard;
        t.missed = 0;
    } else if (t.heard >= min_frames(tones[t.step]) && t.step < last && present(t.step + 1)) {
        // This frame already belongs to the next tone, so its count starts at 1.
        ++t.step;
        t.heard = 1;
        t.missed = 0;
    } else if (t.heard == 0) {
        // Nothing heard yet means step 0, so only the first tone can start a sequence.
        t.heard = present(0) ? 1 : 0;
    } else if (++t.missed > gap_frames) {
        // The frame that ends a failed attempt may itself open a new one.
        t = Tracker{};
        t.heard = present(0) ? 1 : 0;
    }
    if (t.step == last && t.heard >= min_frames(tones[last])) {
        t = Tracker{};
        t.armed = false;
        return true;
    }
    return false;
}

// Gates and analyses the full frame; returns the 1-based index of the first
// hotword completed by it, or 0.
int Detector::finish_frame(double& energy) {
    energy = 0;
    for (float x : frame_) energy += static_cast<double>(x) * x;
    const double gate = settings_.noise_gate_rms;
    // Compares sums of squares, which avoids a root: a gate of 100 over 320 samples is 3,200,000.
    // The zeroed energy also reaches run()'s silence test.
    if (frontend_ && energy < gate * gate * static_cast<double>(frame_.size())) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        energy = 0;
    }
    int found = 0;
    // advance() stands first in the condition so that later hotwords still see this frame after a
    // hit.
    for (std::size_t hotword = 0; hotword < models_.size(); ++hotword)
        if (advance(hotword, energy) && found == 0) found = static_cast<int>(hotword) + 1;
    frame_.clear();
    return found;
}

// Silence is judged on the frames that this call completes; a call too short
// to complete one is judged on its own samples.
int Detector::run(const char* data, std::size_t length) {
    if (length % 2 != 0)
        throw std::invalid_argument("RunDetection: audio must be whole 16-bit samples, got " +
                                    std::to_string(length) + " bytes");
    const std::size_t samples = length / 2;
    int found = 0;
    double frame_energy_sum = 0, call_energy = 0;
    std::size_t frames = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        // Through unsigned char, as a signed char would spread its sign bit into the other byte.
        // The low byte comes first: 0x34 0x12 is 4660.
        const auto low = static_cast<unsigned char>(data[2 * i]);
        const auto high = static_cast<unsigned char>(data[2 * i + 1]);
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
        // Gain can leave the 16-bit range: 10000 at gain 4 is clipped from 40000 to 32767.
        const float value = std::clamp(sample * gain_, -32768.0f, 32767.0f);
        call_energy += static_cast<double>(value) * value;
        frame_.push_back(value);
        if (frame_.size() == frame_samples_) {
            double energy = 0;
            const int hit = finish_frame(energy);
            // Only the first hit of a call is returned, though later frames still move the
            // trackers.
            if (found == 0) found = hit;
            frame_energy_sum += energy;
            ++frames;
        }
    }
    if (found != 0) return found;
    const double quiet = settings_.silence_rms * settings_.silence_rms;
    // Needed because the strict comparison below, 0 < 0, would report an empty call as 0 instead
    // of silence.
    if (samples == 0) return -2;
    if (frames == 0) return call_energy < quiet * static_cast<double>(samples) ? -2 : 0;
    return frame_energy_sum < quiet * static_cast<double>(frames * frame_samples_) ? -2 : 0;
}

}  // namespace kestrik
