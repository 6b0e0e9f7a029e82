/* Test hook of libpushaudio: whether a channel's back channel has been
 * selected and is running. */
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
