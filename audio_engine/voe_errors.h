/*
 * Plain int constants; the thousands part groups them by the headings below, 8xxx, 9xxx and 10xxx,
 * so a code's band tells its severity.
 */
#pragma once
// The voice engine's error codes, as VoEBase::LastError reports them.
namespace webrtc {

// Warnings
constexpr int VE_PORT_NOT_DEFINED = 8001;
// Set whenever a channel id is not in the channel manager, by the codec and network calls.
constexpr int VE_CHANNEL_NOT_VALID = 8002;
// An operation this engine does not carry out (answered -1, never faked).
constexpr int VE_FUNC_NOT_SUPPORTED = 8003;
constexpr int VE_INVALID_LISTNR = 8004;
constexpr int VE_INVALID_ARGUMENT = 8005;
constexpr int VE_INVALID_PLNAME = 8007;
constexpr int VE_INVALID_PLFREQ = 8008;
constexpr int VE_INVALID_PLTYPE = 8009;
constexpr int VE_INVALID_PACSIZE = 8010;
constexpr int VE_NOT_SUPPORTED = 8011;
constexpr int VE_MAX_ACTIVE_CHANNELS_REACHED = 8014;
constexpr int VE_INVALID_CHANNELS = 8023;
// Set by calls that need an initialised engine, and by GetAudioDeviceLayer when there is no audio
// device module yet.
constexpr int VE_NOT_INITED = 8026;
constexpr int VE_NOT_SENDING = 8027;
constexpr int VE_EXTERNAL_TRANSPORT_ENABLED = 8029;
constexpr int VE_INVALID_RATE = 8031;
constexpr int VE_INVALID_PACKET = 8032;
constexpr int VE_CANNOT_SET_SEND_CODEC = 8084;
constexpr int VE_CODEC_ERROR = 8085;
// Set when ReceivedRTPPacket gets a packet for a channel that has no external transport.
constexpr int VE_INVALID_OPERATION = 8088;
constexpr int VE_SOUNDCARD_ERROR = 8090;
constexpr int VE_SEND_ERROR = 8092;
constexpr int VE_APM_ERROR = 8097;
constexpr int VE_RUNTIME_PLAY_WARNING = 8098;
constexpr int VE_RUNTIME_REC_WARNING = 8099;
constexpr int VE_NOT_PLAYING = 8100;
constexpr int VE_CANNOT_GET_SEND_CODEC = 8110;
// Errors causing limited functionality
constexpr int VE_CANNOT_START_RECORDING = 9011;
constexpr int VE_CANNOT_STOP_RECORDING = 9012;
// Critical errors that stop voice functionality
constexpr int VE_AUDIO_DEVICE_MODULE_ERROR = 10011;
constexpr int VE_NO_MEMORY = 10012;
constexpr int VE_RTP_RTCP_MODULE_ERROR = 10014;
constexpr int VE_AUDIO_CODING_MODULE_ERROR = 10015;
constexpr int VE_RUNTIME_PLAY_ERROR = 10021;
constexpr int VE_RUNTIME_REC_ERROR = 10022;
constexpr int VE_CANNOT_START_PLAYOUT = 10023;
constexpr int VE_CANNOT_STOP_PLAYOUT = 10024;

}  // namespace webrtc
