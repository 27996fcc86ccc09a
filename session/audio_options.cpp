/*
 * Merges and prints the voice engine's options. SetAll copies each option that the change has set,
 * and ToString lists only the options that are set, under short labels.
 */
#include "session/audio_options.h"

#include <type_traits>

namespace cricket {

namespace {

// Writes "label: value, " for a set option and nothing at all for an unset one.
template <class T>
void Describe(std::ostringstream& out, const char* label, const Settable<T>& option) {
  T value{};
  if (!option.Get(&value)) return;
  out << label << ": ";
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else {
    // The unary plus promotes a narrow integer so that it prints as a number rather than as a
    // character. For the uint16_t and uint32_t options here, it does not change the output.
    out << +value;
  }
  out << ", ";
}

}  // namespace

// Each option is merged on its own, so a change that sets only noise_suppression leaves the other
// 22 as they were. An option that is set here but unset in change is kept, never cleared.
void AudioOptions::SetAll(const AudioOptions& change) {
  echo_cancellation.SetFrom(change.echo_cancellation);
  auto_gain_control.SetFrom(change.auto_gain_control);
  rx_auto_gain_control.SetFrom(change.rx_auto_gain_control);
  noise_suppression.SetFrom(change.noise_suppression);
  highpass_filter.SetFrom(change.highpass_filter);
  stereo_swapping.SetFrom(change.stereo_swapping);
  typing_detection.SetFrom(change.typing_detection);
  aecm_generate_comfort_noise.SetFrom(change.aecm_generate_comfort_noise);
  conference_mode.SetFrom(change.conference_mode);
  adjust_agc_delta.SetFrom(change.adjust_agc_delta);
  experimental_agc.SetFrom(change.experimental_agc);
  experimental_aec.SetFrom(change.experimental_aec);
  aec_dump.SetFrom(change.aec_dump);
  experimental_acm.SetFrom(change.experimental_acm);
  tx_agc_target_dbov.SetFrom(change.tx_agc_target_dbov);
  tx_agc_digital_compression_gain.SetFrom(change.tx_agc_digital_compression_gain);
  tx_agc_limiter.SetFrom(change.tx_agc_limiter);
  rx_agc_target_dbov.SetFrom(change.rx_agc_target_dbov);
  rx_agc_digital_compression_gain.SetFrom(change.rx_agc_digital_compression_gain);
  rx_agc_limiter.SetFrom(change.rx_agc_limiter);
  recording_sample_rate.SetFrom(change.recording_sample_rate);
  playout_sample_rate.SetFrom(change.playout_sample_rate);
  dscp.SetFrom(change.dscp);
}

std::string AudioOptions::ToString() const {
  std::ostringstream out;
  out << "AudioOptions {";
  // A new option has to be added here and in SetAll; otherwise it is left out of both printing and
  // merging.
  Describe(out, "aec", echo_cancellation);
  Describe(out, "agc", auto_gain_control);
  Describe(out, "rx_agc", rx_auto_gain_control);
  Describe(out, "ns", noise_suppression);
  Describe(out, "hf", highpass_filter);
  Describe(out, "swap", stereo_swapping);
  Describe(out, "typing", typing_detection);
  Describe(out, "comfort_noise", aecm_generate_comfort_noise);
  Describe(out, "conference", conference_mode);
  Describe(out, "agc_delta", adjust_agc_delta);
  Describe(out, "experimental_agc", experimental_agc);
  Describe(out, "experimental_aec", experimental_aec);
  Describe(out, "aec_dump", aec_dump);
  Describe(out, "experimental_acm", experimental_acm);
  Describe(out, "tx_agc_target_dbov", tx_agc_target_dbov);
  Describe(out, "tx_agc_digital_compression_gain", tx_agc_digital_compression_gain);
  Describe(out, "tx_agc_limiter", tx_agc_limiter);
  Describe(out, "rx_agc_target_dbov", rx_agc_target_dbov);
  Describe(out, "rx_agc_digital_compression_gain", rx_agc_digital_compression_gain);
  Describe(out, "rx_agc_limiter", rx_agc_limiter);
  Describe(out, "recording_sample_rate", recording_sample_rate);
  Describe(out, "playout_sample_rate", playout_sample_rate);
  Describe(out, "dscp", dscp);
  // Each set option leaves a trailing ", ", so the text ends in ", }". With no option set, it is
  // "AudioOptions {}".
  out << "}";
  return out.str();
}

}  // namespace cricket
