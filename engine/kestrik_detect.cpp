/*
 * Forwards the public calls to the kestrik::Detector that each object owns, answers the audio
 * format from constants, and keeps a process-wide count of live objects.
 */
#include "kestrik_detect.h"

#include <atomic>

#include "detector.h"

namespace {
// Atomic, so objects made and destroyed on different threads cannot lose a count.
std::atomic<int> live_count{0};
}

KestrikDetect::KestrikDetect(const std::string& resource_filename, const std::string& model_str)
    : detector_(new kestrik::Detector(resource_filename, model_str)) {
    // Reached only once the Detector exists; if its constructor throws, neither this line nor the
    // destructor runs, and the count stays right.
    ++live_count;
}

// Defined here because the unique_ptr needs the complete Detector type to delete it.
KestrikDetect::~KestrikDetect() { --live_count; }

void KestrikDetect::Reset() { detector_->reset(); }

int KestrikDetect::RunDetection(const char* data, std::size_t length) { return detector_->run(data, length); }

void KestrikDetect::SetSensitivity(const std::string& sensitivity_str) { detector_->set_sensitivity(sensitivity_str); }

void KestrikDetect::SetHighSensitivity(const std::string& high_sensitivity_str) {
    detector_->set_high_sensitivity(high_sensitivity_str);
}

std::string KestrikDetect::GetSensitivity() const { return detector_->sensitivity(); }

void KestrikDetect::SetAudioGain(float audio_gain) { detector_->set_audio_gain(audio_gain); }

void KestrikDetect::UpdateModel() { detector_->update_model(); }

int KestrikDetect::NumHotwords() const { return detector_->num_hotwords(); }

void KestrikDetect::ApplyFrontend(bool apply_frontend) { detector_->apply_frontend(apply_frontend); }

int KestrikDetect::SampleRate() const { return kestrik::kSampleRate; }

int KestrikDetect::NumChannels() const { return kestrik::kNumChannels; }

int KestrikDetect::BitsPerSample() const { return kestrik::kBitsPerSample; }

int live_detectors() { return live_count; }
