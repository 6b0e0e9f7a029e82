/* Release string of the stand-in kernel. */
#define UTS_RELEASE "6.1.0-standin"
