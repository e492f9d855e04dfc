// Demo hotword detector: finds short tone sequences in 16 kHz mono 16-bit PCM.
// This header is also what SWIG reads to make the Python engine module.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kestrik {
class Detector;
}

class KestrikDetect {
public:
    // resource_filename: front-end settings; model_str: comma-separated model files.
    KestrikDetect(const std::string& resource_filename, const std::string& model_str);
    ~KestrikDetect();
    KestrikDetect(const KestrikDetect&) = delete;
    KestrikDetect& operator=(const KestrikDetect&) = delete;

    void Reset();
    // Returns -2 for silence, 0 for nothing found, else the 1-based hotword index.
    int RunDetection(const char* data, std::size_t length);
    void SetSensitivity(const std::string& sensitivity_str);
    void SetHighSensitivity(const std::string& high_sensitivity_str);
    std::string GetSensitivity() const;
    void SetAudioGain(float audio_gain);
    void UpdateModel();
    int NumHotwords() const;
    void ApplyFrontend(bool apply_frontend);
    int SampleRate() const;
    int NumChannels() const;
    int BitsPerSample() const;

private:
    std::unique_ptr<kestrik::Detector> detector_;
};

// Number of KestrikDetect objects currently alive in this process.
int live_detectors();
