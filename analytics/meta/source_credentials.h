/* Removes the user information (user name, password) from a stream source
 * URL before it is written into an event document. */
#ifndef SOURCE_CREDENTIALS_H
#define SOURCE_CREDENTIALS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a copy of `source` without the user information of its
 * authority: "rtsp://user:pw@host:554/x" gives "rtsp://host:554/x". Without
 * "//" a leading "name:secret@" is taken for user information. The caller
 * owns the result and frees it with g_free(). */
char *strip_source_credentials(const char *source);

#ifdef __cplusplus
}
#endif

#endif
