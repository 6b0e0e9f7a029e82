/* Test hook of libpushaudio: whether a channel's back channel has been
 * selected, is running and the camera has answered its PLAY (from then on
 * pushed samples are sent). */
#ifndef PUSHAUDIO_INTERNAL_H
#define PUSHAUDIO_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

int pa_backchannel_ready(int ch);

#ifdef __cplusplus
}
#endif

#endif
