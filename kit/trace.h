/*
 * Declares the trace levels and modules and the printf-style Trace::Add that kit code reaches
 * through the WEBRTC_TRACE macro.
 */
#pragma once
// The kit's single trace entry point; everything goes to the program's log
// with the code FILLOG.
namespace webrtc {

// Each named level is a single bit; kTraceDefault (0xff) holds StateInfo through ModuleCall and
// kTraceAll every bit.
enum TraceLevel {
  kTraceNone = 0x0000,
  kTraceStateInfo = 0x0001,
  kTraceWarning = 0x0002,
  kTraceError = 0x0004,
  kTraceCritical = 0x0008,
  kTraceApiCall = 0x0010,
  kTraceDefault = 0x00ff,
  kTraceModuleCall = 0x0020,
  kTraceMemory = 0x0100,
  kTraceTimer = 0x0200,
  kTraceStream = 0x0400,
  kTraceDebug = 0x0800,
  kTraceInfo = 0x1000,
  kTraceTerseInfo = 0x2000,
  kTraceAll = 0xffff,
};

// Modules are plain numbers, not bits: kTraceUtility is 3, the same as Voice|Video, so one value
// names one module.
enum TraceModule {
  kTraceUndefined = 0,
  kTraceVoice = 0x0001,
  kTraceVideo = 0x0002,
  kTraceUtility = 0x0003,
  kTraceRtpRtcp = 0x0004,
  kTraceTransport = 0x0005,
  kTraceSrtp = 0x0006,
  kTraceAudioCoding = 0x0007,
  kTraceAudioMixerServer = 0x0008,
  kTraceAudioMixerClient = 0x0009,
  kTraceFile = 0x000a,
  kTraceAudioProcessing = 0x000b,
  kTraceVideoCoding = 0x0010,
  kTraceVideoMixer = 0x0011,
  kTraceAudioDevice = 0x0012,
  kTraceVideoRenderer = 0x0014,
  kTraceVideoCapture = 0x0015,
  kTraceRemoteBitrateEstimator = 0x0017,
};

class Trace {
 public:
  // A static member has no implicit this, so msg is parameter 4 and the variable arguments start
  // at 5.
  static void Add(TraceLevel level, TraceModule module, int id, const char* msg, ...)
      __attribute__((format(printf, 4, 5)));
};

#define WEBRTC_TRACE webrtc::Trace::Add

}  // namespace webrtc
