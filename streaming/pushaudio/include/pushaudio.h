/* libpushaudio: WAV files played into a camera's ONVIF audio back channel
 * as G.711 mu-law RTP, and local WAV playback to a callback. The bus
 * watches live on GLib's default main context: the application runs a main
 * loop there for failures and ends of playback to be seen. */
#ifndef PUSHAUDIO_H
#define PUSHAUDIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
enum {
    PA_OK = 0,
    PA_ERR_PIPELINE = -1,
    PA_ERR_NOT_RUNNING = -2,
    PA_ERR_NO_CHANNEL = -3,
    PA_ERR_FAILED = -4,
    PA_ERR_BUSY = -5
};

/* Local callback: event 0 PCM data (size bytes), 1 playback start, 2 its
 * end (data NULL, size 0). Runs on GStreamer's or the main loop's thread. */
typedef void (*PA_LOCAL_CB_FUNC)(int event, void *data, int size);
extern PA_LOCAL_CB_FUNC g_pa_local_cb_func;

int pa_init(void);
int pa_finalize(void);
int pa_register_local_cb_func(PA_LOCAL_CB_FUNC callback);
/* protocol "UDP" selects UDP; any other text TCP. */
int pa_start(int ch, char *protocol, char *url);
int pa_stop(int ch);
int pa_push_audio(int ch, char *wav_path);
int pa_push_audio_local(char *wav_path);

#ifdef __cplusplus
}
#endif

#endif
