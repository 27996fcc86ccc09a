#pragma once
// The voice media engine's audio options: each is a value that may be unset,
// and an unset option is left alone when options are applied.
//
// Plain values; any thread.
#include <cstdint>
#include <sstream>
#include <string>

namespace cricket {

template <class T>
class Settable {
 public:
  Settable() = default;
  explicit Settable(T value) : set_(true), value_(value) {}

  bool IsSet() const { return set_; }
  // False (and *out untouched) while unset.
  bool Get(T* out) const {
    if (set_) *out = value_;
    return set_;
  }
  T GetWithDefaultIfUnset(const T& fallback) const { return set_ ? value_ : fallback; }
  void Set(T value) {
    set_ = true;
    value_ = value;
  }
  void Clear() { set_ = false; }
  // Takes the other's value when the other is set.
  void SetFrom(const Settable<T>& other) {
    if (other.set_) Set(other.value_);
  }
  bool operator==(const Settable<T>& other) const = default;

 private:
  bool set_ = false;
  T value_{};
};

struct AudioOptions {
  Settable<bool> echo_cancellation;
  Settable<bool> auto_gain_control;
  Settable<bool> rx_auto_gain_control;
  Settable<bool> noise_suppression;
  Settable<bool> highpass_filter;
  Settable<bool> stereo_swapping;
  Settable<bool> typing_detection;
  Settable<bool> aecm_generate_comfort_noise;
  Settable<bool> conference_mode;
  Settable<int> adjust_agc_delta;
  Settable<bool> experimental_agc;
  Settable<bool> experimental_aec;
  Settable<bool> aec_dump;
  Settable<bool> experimental_acm;
  Settable<uint16_t> tx_agc_target_dbov;
  Settable<uint16_t> tx_agc_digital_compression_gain;
  Settable<bool> tx_agc_limiter;
  Settable<uint16_t> rx_agc_target_dbov;
  Settable<uint16_t> rx_agc_digital_compression_gain;
  Settable<bool> rx_agc_limiter;
  Settable<uint32_t> recording_sample_rate;
  Settable<uint32_t> playout_sample_rate;
  Settable<bool> dscp;

  // Every option set in change replaces the one here.
  void SetAll(const AudioOptions& change);
  bool operator==(const AudioOptions& other) const = default;
  // "AudioOptions {aec: false, agc: false, ...}" with the set options only.
  std::string ToString() const;
};

}  // namespace cricket
