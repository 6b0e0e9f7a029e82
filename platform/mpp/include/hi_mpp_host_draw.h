/* Host-only hooks of the drawing engines (VGS covers, lines and OSD; TDE):
 * a log of the drawing items each job was given, failures injected per
 * entry point, and the count of live mappings. Tests use these; the
 * system's code never does. */
#ifndef HI_MPP_HOST_DRAW_H
#define HI_MPP_HOST_DRAW_H

#include "hi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MPP_HOST_VGS_COVER = 1,
    MPP_HOST_VGS_LINE = 2,
    MPP_HOST_VGS_OSD = 3
} MPP_HOST_VGS_ITEM_KIND_E;

/* One logged drawing item: a cover's four points, a line's start and end
 * (points 0 and 1), or an OSD's rectangle (x, y, width, height in
 * points[0..3]). */
typedef struct {
    HI_S32 s32Kind;
    HI_S32 s32Job;
    HI_S32 as32Points[8];
    HI_U32 u32Thick;
    HI_U32 u32Color;
    HI_U32 u32Solid;
} MPP_HOST_VGS_ITEM_S;

/* Items logged since the last clear, in the order added. */
HI_U32 mpp_host_vgs_log_count(HI_VOID);
HI_S32 mpp_host_vgs_log_item(HI_U32 u32Index, MPP_HOST_VGS_ITEM_S *pstItem);
HI_VOID mpp_host_vgs_log_clear(HI_VOID);

/* The next `times` calls of the named entry point (for example
 * "HI_MPI_VGS_BeginJob", "HI_TDE2_EndJob", "HI_MPI_SYS_MmzAlloc",
 * "HI_MPI_SYS_Mmap") fail with `code` (Mmap returns null); times 0 clears
 * the entry. mpp_host_clear_faults clears every entry. */
HI_VOID mpp_host_fail_call(const HI_CHAR *pszEntry, HI_S32 s32Code, HI_U32 u32Times);
HI_VOID mpp_host_clear_faults(HI_VOID);

/* HI_MPI_SYS_Mmap calls not yet undone by HI_MPI_SYS_Munmap. */
HI_S32 mpp_host_mmap_live(HI_VOID);
/* Every VGS or TDE EndJob takes at least this long from now on (0: no
 * delay), so tests can watch what other threads do meanwhile. */
HI_VOID mpp_host_vgs_set_end_delay(HI_U32 u32Milliseconds);
HI_VOID mpp_host_tde_set_end_delay(HI_U32 u32Milliseconds);
/* TDE jobs begun and not yet ended or cancelled. */
HI_U32 mpp_host_tde_jobs_open(HI_VOID);

#ifdef __cplusplus
}
#endif

#endif /* HI_MPP_HOST_DRAW_H */
