/* C layer of the draw module (see draw_mpp.h): one VGS job per call for
 * covers, segments and OSD blends, direct writes into the mapped frame for
 * mosaics and labels, and TDE crops turned into JPEG snapshots. */
#define _GNU_SOURCE
#include "draw_mpp.h"

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "hi_tde_api.h"
#include "mpi_sys.h"
#include "mpi_vgs.h"

/* Segments are left out once this many objects are drawn. */
#define DRAW_TRAJ_MAX_OBJECTS 30
/* Edge of a mosaic block in pixels; the region's own corner, not the frame's, is the origin of the
   block grid. */
#define MOSAIC_BLOCK 16
/* Eight glyph bits drawn two pixels wide; LABEL_ROWS is likewise ten glyph rows drawn twice.
   Changing either means changing the loops in font_render. */
#define LABEL_CELL 16
#define LABEL_ROWS 20
/* Luma values of the text and of the box behind it, near white and near black. */
#define LABEL_ON 254
#define LABEL_OFF 2
/* Passed to TurboJPEG, whose scale runs from 1 to 100. */
#define SNAPSHOT_QUALITY 65
#define TDE_TIMEOUT 50

/* Width and height are filled in even when the mapping fails, because set_cover and set_segment
   need them; code that touches pixels must test luma first. */
typedef struct {
    uint32_t width, height;
    uint8_t *luma; /* mapped frame, or NULL */
    /* Kept so that the unmap uses the same length as the map; 0 when the size is zero or does not
       fit 32 bits. */
    uint32_t map_size;
} MAPPED_FRAME;

/* Clears the lowest bit, which rounds down for negative values too: 7 becomes 6 and -3 becomes -4. */
static int even(int32_t value) { return value & ~1; }

/* A float to integer cast outside the target's range is undefined in C, so NaN becomes 0 and large
   values stop at the limits. Values within range lose their fraction toward zero: 2.9 gives 2 and
   -2.9 gives -2. */
int32_t draw_truncate(float value)
{
    if (isnan(value))
        return 0;
    /* The constant rounds to 2^31 as a float; the next float below it is 2147483520, which fits
       the cast. */
    if (value >= 2147483647.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return (int32_t)value;
}

static void map_frame(const VIDEO_FRAME_INFO_S *frame, MAPPED_FRAME *mapped)
{
    mapped->width = frame->stVFrame.u32Width;
    mapped->height = frame->stVFrame.u32Height;
    /* One and a half bytes a pixel, luma plus the half-size chroma of a 4:2:0 frame: 1920 x 1080
       gives 3110400. The product is taken in 64 bits so that the 32-bit check below sees the real
       size. */
    uint64_t size = (uint64_t)mapped->width * mapped->height * 3 / 2;
    mapped->map_size = size <= 0xFFFFFFFFu ? (uint32_t)size : 0;
    mapped->luma = mapped->map_size ? HI_MPI_SYS_Mmap(frame->stVFrame.u64PhyAddr[0], mapped->map_size) : NULL;
}

/* Does nothing for an unmapped frame and clears the pointer, so a repeated call is harmless. Each
   return of mpp_draw_metaobj after map_frame must pass through it. */
static void unmap_frame(MAPPED_FRAME *mapped)
{
    if (mapped->luma != NULL)
        HI_MPI_SYS_Munmap(mapped->luma, mapped->map_size);
    mapped->luma = NULL;
}

/* Every luma pixel of the region takes the value of the top-left pixel of
 * its 16 x 16 block; the region is clipped to the frame. */
static void masking_render(const MAPPED_FRAME *f, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    /* The left edge is cut to a multiple of 4, and width and height to whole groups of 4. With x0
       = 10 and x1 = 50, left is 8 and width 40, so columns 8 to 47 are covered by blocks starting
       at 8, 24 and 40, the last one 8 wide. Chroma is not touched, so the colour stays. */
    int64_t left = (x0 / 4) * 4, top = y0;
    int64_t width = 4 * (((int64_t)x1 - x0) / 4), height = 4 * (((int64_t)y1 - y0) / 4);
    /* Blocks whose top-left pixel lies outside the frame are left out: start
     * at the first one inside, so a huge box costs only the frame's blocks. */
    int64_t by0 = top < 0 ? (-top + MOSAIC_BLOCK - 1) / MOSAIC_BLOCK * MOSAIC_BLOCK : 0;
    /* For left = -20 this gives 32, so the first block starts at column 12; the grid still counts
       from -20 (-20, -4, 12). */
    int64_t bx0 = left < 0 ? (-left + MOSAIC_BLOCK - 1) / MOSAIC_BLOCK * MOSAIC_BLOCK : 0;
    for (int64_t by = by0; by < height; by += MOSAIC_BLOCK) {
        int64_t row0 = top + by;
        if (row0 >= f->height)
            break;
        for (int64_t bx = bx0; bx < width; bx += MOSAIC_BLOCK) {
            int64_t col0 = left + bx;
            if (col0 >= f->width)
                break;
            /* Sampled before the block is filled. The multiplication repeats the byte four times:
               0x50 becomes 0x50505050. */
            uint8_t value = f->luma[row0 * f->width + col0];
            uint32_t word = value * 0x01010101u;
            /* The last block may be narrower than 16, and the frame's right edge can cut it
               further; without that second cut the fill would run into the next row. */
            int64_t cols = width - bx < MOSAIC_BLOCK ? width - bx : MOSAIC_BLOCK;
            if (col0 + cols > f->width)
                cols = f->width - col0;
            int64_t rows = height - by < MOSAIC_BLOCK ? height - by : MOSAIC_BLOCK;
            for (int64_t r = 0; r < rows && row0 + r < f->height; r++) {
                uint8_t *line = f->luma + (row0 + r) * f->width + col0;
                int64_t c = 0;
                /* memcpy is used because the address need not be aligned to 4. */
                for (; c + 4 <= cols; c += 4)
                    memcpy(line + c, &word, 4);
                /* Runs when the frame edge has cut cols to something that is not a multiple of 4;
                   the region's own width is a multiple of 4. */
                for (; c < cols; c++)
                    line[c] = value;
            }
        }
    }
}

/* Draws text with its cell origin at (x, y): 16 x 20 pixels a character,
 * each glyph bit two pixels wide and two rows high. */
static void font_render(const MAPPED_FRAME *f, const char *text, int32_t x, int32_t y)
{
    /* Has no bounds checks of its own: label_object must have made sure that the whole text fits
       the frame and that luma is mapped. */
    size_t length = strlen(text);
    for (size_t k = 0; k < length; k++) {
        /* Ten bytes a character. The cast keeps the index between 0 and 255 where char is signed;
           a multi-byte UTF-8 character takes one cell per byte. */
        const unsigned char *glyph = &fontdata_6x10[(unsigned char)text[k] * 10];
        int64_t cell = x + (int64_t)LABEL_CELL * k;
        for (int r = 0; r < LABEL_ROWS; r++) {
            uint8_t *row = f->luma + ((int64_t)y + r) * f->width;
            /* Halving the row number draws each glyph row twice. */
            unsigned char bits = glyph[r / 2];
            for (int b = 0; b < 8; b++) {
                /* The highest bit is the leftmost pixel pair. Clear bits are painted as well,
                   which gives the text a dark box whatever the picture holds. */
                uint8_t value = (bits & (0x80 >> b)) ? LABEL_ON : LABEL_OFF;
                /* The pixels are shifted one to the right: bit 0 fills cell + 1 and cell + 2, bit
                   7 fills cell + 15 and cell + 16. A cell's last column is therefore the next
                   cell's first, and the width test in label_object counts on this. */
                row[cell + 1 + 2 * b] = value;
                row[cell + 2 + 2 * b] = value;
            }
        }
    }
}

/* Tells a box that carries no real position: (0, 0, 1, 1) counts as empty, (0, 0, 2, 1) does not.
   set_cover then draws the corner mark, and mpp_draw_metaobj leaves the label out. */
static int all_zero_or_one(const META_OBJECT_S *m)
{
    int32_t v[4] = {m->s32X0, m->s32Y0, m->s32X1, m->s32Y1};
    for (int i = 0; i < 4; i++)
        if (v[i] != 0 && v[i] != 1)
            return 0;
    return 1;
}

static void label_object(const MAPPED_FRAME *f, const META_OBJECT_S *m, int32_t draw_debug)
{
    char text[100];
    const char *name = m->class_name ? m->class_name : "";
    /* With score 87 and track id 31 a "Car" is labelled "Car:87%:1F", the id being in hexadecimal.
       A text over 99 characters is cut. */
    if (draw_debug)
        snprintf(text, sizeof text, "%s:%d%%:%X", name, m->s32Score, (unsigned)m->s32TrackId);
    else
        snprintf(text, sizeof text, "%s", name);
    int32_t x = even(m->s32X0), y = even(m->s32Y0);
    /* A box that starts outside the left or top edge gets its label at the edge, since font_render
       cannot take negative positions. */
    if (x < 0)
        x = 0;
    if (y < 0)
        y = 0;
    size_t length = strlen(text);
    /* A label that does not fit is dropped whole, not clipped. Three letters at x = 100 write up
       to column 100 + 48 = 148, so the sum must be less than the width; an equal value would
       already spill into the next row. */
    if (length == 0 || (int64_t)x + (int64_t)LABEL_CELL * length >= f->width ||
        (int64_t)y + LABEL_ROWS >= f->height)
        return;
    font_render(f, text, x, y);
}

/* A frame size as the far edge of the corner mark, within the 32-bit range. */
static int32_t corner(uint32_t size)
{
    return size > INT32_MAX ? INT32_MAX : (int32_t)size;
}

/* Fills one cover for each object, as an outline rather than a filled shape, since bSolid is off. */
static void set_cover(VGS_ADD_COVER_S *cover, const META_OBJECT_S *m, const MAPPED_FRAME *f)
{
    int32_t x0 = even(m->s32X0), y0 = even(m->s32Y0), x1 = even(m->s32X1), y1 = even(m->s32Y1);
    memset(cover, 0, sizeof *cover);
    cover->enCoverType = COVER_QUAD_RANGLE;
    cover->stQuadRangle.bSolid = HI_FALSE;
    cover->stQuadRangle.u32Thick = (HI_U32)m->u32Thick;
    cover->u32Color = m->u32Color;
    POINT_S *p = cover->stQuadRangle.stPoint;
    /* Tested after the rounding, because that can flatten a narrow box: x0 = 10 and x1 = 11 both
       become 10. */
    if (!all_zero_or_one(m) && x0 != x1 && y0 != y1) {
        p[0] = (POINT_S){x0, y0}, p[1] = (POINT_S){x1, y0};
        p[2] = (POINT_S){x1, y1}, p[3] = (POINT_S){x0, y1};
        return;
    }
    /* A placeholder keeps the task count: a white 2 x 2 mark in the corner
     * (of a frame record's size, whatever that holds). */
    int32_t w = corner(f->width), h = corner(f->height);
    /* In a 1920 x 1080 frame the mark lies between (1916, 1076) and (1918, 1078). */
    p[0] = (POINT_S){w - 4, h - 4}, p[1] = (POINT_S){w - 2, h - 4};
    p[2] = (POINT_S){w - 4, h - 2}, p[3] = (POINT_S){w - 2, h - 2};
    cover->u32Color = 0xFFFFFF;
}

/* End x of the 2-pixel dash drawn for a point that did not move: to the
 * right, or to the left where the right would pass the frame's last column
 * (or the 32-bit range), so that the dash keeps beside the point. */
static int32_t dash_end(int32_t x, uint32_t frame_width)
{
    /* With a width of 1920 the last column is 1919: a point at 1916 gets a dash to 1918, while one
       at 1918 gets a dash back to 1916. The step of 2 keeps an even x even. */
    int64_t last = (int64_t)frame_width - 1;
    if (last > INT32_MAX)
        last = INT32_MAX;
    return (int64_t)x + 2 <= last ? x + 2 : x - 2;
}

static void set_segment(VGS_DRAW_LINE_S *line, int32_t xs, int32_t ys, int32_t xe, int32_t ye,
                        const META_OBJECT_S *m, const MAPPED_FRAME *f)
{
    line->stStartPoint = (POINT_S){even(xs), even(ys)};
    line->stEndPoint = (POINT_S){even(xe), even(ye)};
    /* Compared after rounding, so a very short move counts as none: (100, 50) to (101, 51) becomes
       a single point, and its end is moved to (102, 50) so that the line has a length. */
    if (line->stStartPoint.s32X == line->stEndPoint.s32X && line->stStartPoint.s32Y == line->stEndPoint.s32Y)
        line->stEndPoint.s32X = dash_end(line->stStartPoint.s32X, f->width);
    line->u32Thick = (HI_U32)m->u32Thick;
    line->u32Color = m->u32Color;
}

/* Draws in two ways on the same frame. The CPU writes mosaics and labels into the mapped luma, and
   a VGS job adds outlines and path lines. The CPU's writes come before HI_MPI_VGS_EndJob submits
   the job, so the outlines land on top of them. Failures are printed, not returned. */
void mpp_draw_metaobj(const META_OBJECT_S *mobjs, int32_t numobj, uint64_t frame_addr, int32_t draw_class,
                      int32_t draw_debug, int32_t draw_traj, int32_t draw_cover)
{
    if (numobj <= 0 || mobjs == NULL || frame_addr == 0)
        return;
    /* The address is that of a frame record in this process, not of pixel data; it must stay valid
       for the whole call. */
    const VIDEO_FRAME_INFO_S *frame = (const VIDEO_FRAME_INFO_S *)(uintptr_t)frame_addr;
    /* Objects past the limit are ignored, which keeps the fixed arrays below within bounds. */
    int32_t n = numobj < DRAW_MAX_OBJECTS ? numobj : DRAW_MAX_OBJECTS;
    MAPPED_FRAME mapped;
    map_frame(frame, &mapped);

    VGS_ADD_COVER_S covers[DRAW_MAX_OBJECTS];
    VGS_DRAW_LINE_S segments[2 * DRAW_TRAJ_MAX_OBJECTS];
    /* At most 29 objects pass, so 58 of the 60 segment entries are used. Raising the limit here
       alone would overrun the array. */
    int with_segments = n < DRAW_TRAJ_MAX_OBJECTS;
    for (int32_t i = 0; i < n; i++) {
        const META_OBJECT_S *m = &mobjs[i];
        set_cover(&covers[i], m, &mapped);
        /* The differences are taken in 64 bits because extreme coordinates could overflow 32.
           Boxes under 8 pixels in either direction get no mosaic. */
        if (draw_cover && m->cover && mapped.luma != NULL && (int64_t)m->s32X1 - m->s32X0 >= 8 &&
            (int64_t)m->s32Y1 - m->s32Y0 >= 8)
            masking_render(&mapped, even(m->s32X0), even(m->s32Y0), even(m->s32X1), even(m->s32Y1));
        if (with_segments) {
            /* The first n entries hold the path from centre 0 to centre 1 and the next n the path
               from centre 1 to centre 2, which makes one gapless array of 2n lines for the task
               call. They are filled in even when draw_traj is off. */
            set_segment(&segments[i], m->s32CentX0, m->s32CentY0, m->s32CentX1, m->s32CentY1, m, &mapped);
            set_segment(&segments[n + i], m->s32CentX1, m->s32CentY1, m->s32CentX2, m->s32CentY2, m, &mapped);
        }
    }

    VGS_TASK_ATTR_S task;
    memset(&task, 0, sizeof task);
    /* Input and output are the same frame, so the engine draws in place. */
    task.stImgIn = *frame;
    task.stImgOut = *frame;
    VGS_HANDLE job = -1;
    HI_S32 ret = HI_MPI_VGS_BeginJob(&job);
    if (ret != HI_SUCCESS) {
        fprintf(stderr, "Vgs begin job fail,Error(%#x)\n", (unsigned)ret);
        unmap_frame(&mapped);
        return;
    }
    ret = HI_MPI_VGS_AddCoverTaskArray(job, &task, covers, (HI_U32)n);
    if (ret != HI_SUCCESS) {
        fprintf(stderr, "HI_MPI_VGS_AddCoverTask fail,Error(%#x)\n", (unsigned)ret);
        /* A job that was begun must be either ended or cancelled, so each failure after BeginJob
           cancels it. Mosaics already written stay in the frame. */
        HI_MPI_VGS_CancelJob(job);
        unmap_frame(&mapped);
        return;
    }
    if (draw_traj && with_segments) {
        ret = HI_MPI_VGS_AddDrawLineTaskArray(job, &task, segments, (HI_U32)(2 * n));
        if (ret != HI_SUCCESS) {
            fprintf(stderr, "HI_MPI_VGS_AddDrawLineTaskArray fail,Error(%#x)\n", (unsigned)ret);
            HI_MPI_VGS_CancelJob(job);
            unmap_frame(&mapped);
            return;
        }
    }
    /* Labels follow the mosaics so that a mosaic cannot blot out a text. Coming after the task
       calls, they are also skipped when one of those fails. */
    if (draw_class && mapped.luma != NULL)
        for (int32_t i = 0; i < n; i++)
            if (!all_zero_or_one(&mobjs[i]))
                label_object(&mapped, &mobjs[i], draw_debug);
    if (HI_MPI_VGS_EndJob(job) != HI_SUCCESS) {
        fprintf(stderr, "EndJob Error\n");
        HI_MPI_VGS_CancelJob(job);
    }
    unmap_frame(&mapped);
}

void mpp_draw_endjob(int32_t VgsHandle)
{
    HI_MPI_VGS_EndJob(VgsHandle);
}

/* Draws the lines with the coordinates as given, without the rounding or the dash that set_segment
   applies. Lines beyond DRAW_MAX_LINES are ignored, and failures end the call silently. */
void mpp_draw_lines(const LINE_S *lines, int32_t numline, uint64_t frame_addr)
{
    if (frame_addr == 0 || numline < 0)
        return;
    int32_t n = numline < DRAW_MAX_LINES ? numline : DRAW_MAX_LINES;
    VGS_DRAW_LINE_S segments[DRAW_MAX_LINES];
    for (int32_t i = 0; i < n; i++) {
        segments[i].stStartPoint = (POINT_S){lines[i].s32X0, lines[i].s32Y0};
        segments[i].stEndPoint = (POINT_S){lines[i].s32X1, lines[i].s32Y1};
        segments[i].u32Thick = (HI_U32)lines[i].u32Thick;
        segments[i].u32Color = lines[i].u32Color;
    }
    const VIDEO_FRAME_INFO_S *frame = (const VIDEO_FRAME_INFO_S *)(uintptr_t)frame_addr;
    VGS_TASK_ATTR_S task;
    memset(&task, 0, sizeof task);
    task.stImgIn = *frame;
    task.stImgOut = *frame;
    VGS_HANDLE job = -1;
    if (HI_MPI_VGS_BeginJob(&job) != HI_SUCCESS)
        return;
    /* An empty list still makes a job, which then ends with nothing to draw. */
    if (n > 0 && HI_MPI_VGS_AddDrawLineTaskArray(job, &task, segments, (HI_U32)n) != HI_SUCCESS) {
        HI_MPI_VGS_CancelJob(job);
        return;
    }
    if (HI_MPI_VGS_EndJob(job) != HI_SUCCESS)
        HI_MPI_VGS_CancelJob(job);
}

/* The caller sets u32Size first. Both addresses are filled in on success alone, and the SDK's
   status is returned, negative on failure. Memory taken with bCached needs MPP_FlushCache after
   CPU writes. */
int32_t MPP_AllocMem(MPP_RUNTIME_MEM_S *pstMemInfo, int32_t bCached)
{
    HI_U64 phys = 0;
    HI_VOID *virt = NULL;
    HI_S32 ret = bCached ? HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, NULL, NULL, pstMemInfo->u32Size)
                         : HI_MPI_SYS_MmzAlloc(&phys, &virt, NULL, NULL, pstMemInfo->u32Size);
    if (ret >= 0) {
        pstMemInfo->u64PhyAddr = phys;
        pstMemInfo->u64VirAddr = (uint64_t)(uintptr_t)virt;
    }
    return ret;
}

/* Writes cached CPU data back to memory, so that engines reading through the physical address see
   it. */
int32_t MPP_FlushCache(MPP_RUNTIME_MEM_S *pstMemInfo)
{
    return HI_MPI_SYS_MmzFlushCache(pstMemInfo->u64PhyAddr, (HI_VOID *)(uintptr_t)pstMemInfo->u64VirAddr,
                                    pstMemInfo->u32Size);
}

/* Needs both addresses as MPP_AllocMem stored them. The record is not cleared, so the caller must
   not free it a second time. */
int32_t MPP_FreeMem(MPP_RUNTIME_MEM_S *pstMemInfo)
{
    return HI_MPI_SYS_MmzFree(pstMemInfo->u64PhyAddr, (HI_VOID *)(uintptr_t)pstMemInfo->u64VirAddr);
}

void mpp_draw_overlay(const MPP_RUNTIME_MEM_S *overlay_mem, uint64_t frame_addr)
{
    if (overlay_mem == NULL || frame_addr == 0)
        return;
    const VIDEO_FRAME_INFO_S *frame = (const VIDEO_FRAME_INFO_S *)(uintptr_t)frame_addr;
    VGS_ADD_OSD_S osd;
    memset(&osd, 0, sizeof osd);
    /* The overlay is placed at the frame's top-left corner at its own size, without scaling. */
    osd.stRect = (RECT_S){0, 0, overlay_mem->w, overlay_mem->h};
    osd.u32BgColor = 0xFF0000;
    osd.enPixelFmt = PIXEL_FORMAT_ARGB_8888;
    /* The engine reads memory by physical address; the virtual one serves the CPU. */
    osd.u64PhyAddr = overlay_mem->u64PhyAddr;
    /* The overlay's own rows: an overlay narrower than the frame blends right. */
    osd.u32Stride = overlay_mem->w * 4;
    osd.u32BgAlpha = 255;
    osd.u32FgAlpha = 255;
    osd.bOsdRevert = HI_FALSE;
    /* Filled in although bOsdRevert leaves colour inversion off. */
    osd.stOsdRevert.stSrcRect = osd.stRect;
    osd.stOsdRevert.enColorRevertMode = VGS_COLOR_REVERT_RGB;
    VGS_TASK_ATTR_S task;
    memset(&task, 0, sizeof task);
    task.stImgIn = *frame;
    task.stImgOut = *frame;
    VGS_HANDLE job = -1;
    HI_S32 ret = HI_MPI_VGS_BeginJob(&job);
    if (ret != HI_SUCCESS) {
        printf("Vgs begin job fail,Error(%#x)\n", (unsigned)ret);
        return;
    }
    ret = HI_MPI_VGS_AddOsdTask(job, &task, &osd);
    if (ret != HI_SUCCESS) {
        printf("HI_MPI_VGS_AddOsdTask fail,Error(%#x)\n", (unsigned)ret);
        HI_MPI_VGS_CancelJob(job);
        return;
    }
    if (HI_MPI_VGS_EndJob(job) != HI_SUCCESS) {
        printf("VGS EndJob Error\n");
        HI_MPI_VGS_CancelJob(job);
    }
}

/* Crop, blit and resize through one TDE job: 0 when the overlay rectangle
 * holds the picture, -1 when the job failed. */
static int tde_crop_into_overlay(const VIDEO_FRAME_INFO_S *frame, const MPP_RUNTIME_MEM_S *temp,
                                 const MPP_RUNTIME_MEM_S *overlay, TDE2_RECT_S crop, TDE2_RECT_S dst_rect)
{
    /* Works in two steps within one job: the blit converts the YCbCr crop to ARGB at its own size
       in temp, then the resize scales that into dst_rect of the overlay. The caller must have
       checked both rectangles and sized temp for the crop at 4 bytes a pixel. */
    uint32_t width = frame->stVFrame.u32Width, height = frame->stVFrame.u32Height;
    TDE2_MB_S mb;
    memset(&mb, 0, sizeof mb);
    mb.enMbFmt = TDE2_MB_COLOR_FMT_JPG_YCbCr420MBP;
    mb.u64YPhyAddr = frame->stVFrame.u64PhyAddr[0];
    mb.u32YWidth = width;
    mb.u32YHeight = height;
    mb.u32YStride = width;
    /* The chroma plane is taken to start right after the luma: 2073600 bytes further on for 1920 x
       1080. */
    mb.u64CbCrPhyAddr = mb.u64YPhyAddr + (uint64_t)width * height;
    mb.u32CbCrStride = width;
    TDE2_SURFACE_S temp_surface, dst_surface;
    memset(&temp_surface, 0, sizeof temp_surface);
    temp_surface.PhyAddr = temp->u64PhyAddr;
    temp_surface.enColorFmt = TDE2_COLOR_FMT_ARGB8888;
    temp_surface.u32Width = crop.u32Width;
    temp_surface.u32Height = crop.u32Height;
    /* Rows are packed, 4 bytes a pixel: a crop 640 wide has a stride of 2560. */
    temp_surface.u32Stride = crop.u32Width * 4;
    temp_surface.bAlphaMax255 = HI_TRUE;
    temp_surface.u8Alpha0 = temp_surface.u8Alpha1 = 255;
    /* Copies the colour format and alpha settings; address, size and stride are then replaced by
       the overlay's. */
    dst_surface = temp_surface;
    dst_surface.PhyAddr = overlay->u64PhyAddr;
    dst_surface.u32Width = overlay->w;
    dst_surface.u32Height = overlay->h;
    dst_surface.u32Stride = overlay->w * 4;
    TDE2_RECT_S whole_temp = {0, 0, crop.u32Width, crop.u32Height};
    TDE2_MBOPT_S options;
    memset(&options, 0, sizeof options);

    TDE_HANDLE job = HI_TDE2_BeginJob();
    if (job == (TDE_HANDLE)HI_ERR_TDE_INVALID_HANDLE || job < 0) {
        printf("[%s]-%d: HI_TDE2_BegingJob faild with %#x!\n", __func__, __LINE__, (unsigned)job);
        return -1;
    }
    int ok = 1;
    HI_S32 ret = HI_TDE2_MbBlit(job, &mb, &crop, &temp_surface, &whole_temp, &options);
    if (ret != HI_SUCCESS) {
        printf("[%s]-%d: HI_TDE2_MbBlit faild with %#x!\n", __func__, __LINE__, (unsigned)ret);
        ok = 0;
    } else {
        ret = HI_TDE2_QuickResize(job, &temp_surface, &whole_temp, &dst_surface, &dst_rect);
        if (ret != HI_SUCCESS) {
            printf("[%s]-%d: HI_TDE2_QuickResize faild with %#x!\n", __func__, __LINE__, (unsigned)ret);
            ok = 0;
        }
    }
    if (!ok) {
        /* Cancelling belongs to a job not yet submitted; after HI_TDE2_EndJob the failure paths
           just return. */
        HI_TDE2_CancelJob(job);
        return -1;
    }
    /* Blocks until the job is done or the timeout passes, so on success encode_snapshot can read
       the finished picture straight away. */
    ret = HI_TDE2_EndJob(job, HI_FALSE, HI_TRUE, TDE_TIMEOUT);
    if (ret == (HI_S32)HI_ERR_TDE_JOB_TIMEOUT) {
        /* The engine may still be writing: wait before the memory goes. */
        HI_TDE2_WaitAllDone();
        printf("[%s]-%d: HI_TDE2_EndJob faild with %#x!\n", __func__, __LINE__, (unsigned)ret);
        return -1;
    }
    if (ret != HI_SUCCESS) {
        printf("[%s]-%d: HI_TDE2_EndJob faild with %#x!\n", __func__, __LINE__, (unsigned)ret);
        return -1;
    }
    return 0;
}

/* Writes the JPEG beside its final name and renames it into place, so no
 * link at that name is followed and no reader sees a partial file. */
static void write_snapshot(const char *name, const unsigned char *jpeg, unsigned long size)
{
    char temp_name[128];
    /* encode_snapshot passes at most 99 characters, so the 7 added here fit the buffer; mkostemp
       needs the six X at the very end. */
    snprintf(temp_name, sizeof temp_name, "%s.XXXXXX", name);
    int fd = mkostemp(temp_name, O_CLOEXEC);
    if (fd < 0) {
        printf("Could not open JPEG file\n");
        return;
    }
    /* mkostemp creates the file with mode 0600; this lets other users read the snapshot. */
    fchmod(fd, 0644);
    ssize_t written = write(fd, jpeg, size);
    int closed = close(fd);
    /* A short write counts as a failure, and close is checked because it can report a delayed
       write error. The rename is last in the chain, so it runs only on a complete file; otherwise
       the temporary one is removed. */
    if (written != (ssize_t)size || closed != 0 || rename(temp_name, name) != 0) {
        printf("Could not write JPEG file\n");
        unlink(temp_name);
    }
}

/* Compresses the destination rectangle of the overlay, not the original crop, so the JPEG has the
   resized dimensions. Errors are printed and do not change the result of mpp_roi_copy_to_overlay. */
static void encode_snapshot(const MPP_RUNTIME_MEM_S *overlay, uint64_t frame_addr, int32_t tid,
                            TDE2_RECT_S dst_rect)
{
    tjhandle compressor = tjInitCompress();
    if (compressor == NULL) {
        printf("[%s]-%d: TJ Error: %s UNABLE TO INIT TJ Compressor Object\n", __func__, __LINE__,
               tjGetErrorStr());
        return;
    }
    /* Address of the rectangle's first pixel: with an overlay 1920 wide and a rectangle at (100,
       50) the offset is 50 * 7680 + 400 = 384400 bytes. */
    const unsigned char *first = (const unsigned char *)(uintptr_t)overlay->u64VirAddr +
                                 (size_t)dst_rect.s32Ypos * overlay->w * 4 + (size_t)dst_rect.s32Xpos * 4;
    /* A NULL buffer makes TurboJPEG allocate one of the right size, which tjFree must release. */
    unsigned char *jpeg = NULL;
    unsigned long jpeg_size = 0;
    /* The pitch is that of the whole overlay row, so the compressor steps over the pixels beside
       the rectangle. ARGB8888 lies in little-endian memory as B, G, R, A, hence BGRX, which
       ignores the alpha byte. */
    if (tjCompress2(compressor, first, (int)dst_rect.u32Width, (int)(overlay->w * 4), (int)dst_rect.u32Height,
                    TJPF_BGRX, &jpeg, &jpeg_size, TJSAMP_411, SNAPSHOT_QUALITY, 0) != 0) {
        printf("[%s]-%d: TurboJPEG Error: %s UNABLE TO COMPRESS JPEG IMAGE\n", __func__, __LINE__,
               tjGetErrorStr2(compressor));
    } else {
        char name[100];
        /* Frame address 4096 and track 7 give /tmp/4096_7.jpg. A later snapshot with the same pair
           replaces the file, and a negative tid is printed as a large unsigned number. */
        snprintf(name, sizeof name, "/tmp/%llu_%u.jpg", (unsigned long long)frame_addr, (unsigned)tid);
        write_snapshot(name, jpeg, jpeg_size);
    }
    tjFree(jpeg);
    tjDestroy(compressor);
}

/* Takes the source corners as fractions of the frame and the destination in overlay pixels.
   Returns 0 once the overlay holds the picture, -1 when the arguments are refused or a step fails,
   or the SDK's code when freeing the temporary memory fails. */
int32_t mpp_roi_copy_to_overlay(const MPP_RUNTIME_MEM_S *overlay_mem, uint64_t frame_addr, int32_t tid,
                                float src_fx0, float src_fy0, float src_fx1, float src_fy1, int32_t src_offset,
                                int32_t dst_x0, int32_t dst_y0, int32_t dst_x1, int32_t dst_y1)
{
    if (overlay_mem == NULL || frame_addr == 0)
        return -1;
    const VIDEO_FRAME_INFO_S *frame = (const VIDEO_FRAME_INFO_S *)(uintptr_t)frame_addr;
    int64_t width = frame->stVFrame.u32Width, height = frame->stVFrame.u32Height;
    /* A NaN corner leaves nothing to crop; the widened crop stays inside
     * the frame's own size. */
    if (isnan(src_fx0) || isnan(src_fy0) || isnan(src_fx1) || isnan(src_fy1))
        return -1;
    /* In a frame 1920 wide, 0.25 to 0.5 with an offset of 10 gives 480 - 10 = 470 to 960 + 10 =
       970, a crop 500 wide. The sums are in 64 bits, so a large offset cannot overflow before the
       clamping. */
    int64_t left = (int64_t)draw_truncate((float)width * src_fx0) - src_offset;
    int64_t top = (int64_t)draw_truncate((float)height * src_fy0) - src_offset;
    int64_t right = (int64_t)draw_truncate((float)width * src_fx1) + src_offset;
    int64_t bottom = (int64_t)draw_truncate((float)height * src_fy1) + src_offset;
    left = left < 0 ? 0 : left;
    top = top < 0 ? 0 : top;
    right = right > width ? width : right;
    bottom = bottom > height ? height : bottom;
    /* Catches swapped corners, areas wholly outside the frame and a negative offset that uses up
       the crop. */
    if (right <= left || bottom <= top)
        return -1;
    /* The rectangle must lie inside the overlay, because both the engine's writes and the pointer
       in encode_snapshot rely on it. The signed tests come first, so the casts to unsigned see no
       negative value. */
    if (dst_x0 < 0 || dst_y0 < 0 || dst_x1 <= dst_x0 || dst_y1 <= dst_y0 || (uint32_t)dst_x1 > overlay_mem->w ||
        (uint32_t)dst_y1 > overlay_mem->h)
        return -1;
    /* Four bytes a pixel: a 500 x 300 crop needs 600000. A size beyond 32 bits would be cut when
       stored in u32Size, so it is refused. */
    uint64_t temp_size = (uint64_t)(right - left) * (uint64_t)(bottom - top) * 4;
    if (temp_size > 0xFFFFFFFFu)
        return -1;
    MPP_RUNTIME_MEM_S temp;
    memset(&temp, 0, sizeof temp);
    temp.u32Size = (uint32_t)temp_size;
    /* Uncached, as the CPU does not touch this buffer: the blit writes it and the resize reads it. */
    if (MPP_AllocMem(&temp, 0) < 0)
        return -1;
    TDE2_RECT_S crop = {(HI_S32)left, (HI_S32)top, (HI_U32)(right - left), (HI_U32)(bottom - top)};
    TDE2_RECT_S dst_rect = {dst_x0, dst_y0, (HI_U32)(dst_x1 - dst_x0), (HI_U32)(dst_y1 - dst_y0)};
    int result = tde_crop_into_overlay(frame, &temp, overlay_mem, crop, dst_rect);
    if (result == 0)
        encode_snapshot(overlay_mem, frame_addr, tid, dst_rect);
    /* The engine is done with the buffer by now, since a timed-out job was waited for in
       tde_crop_into_overlay. */
    int32_t freed = MPP_FreeMem(&temp);
    if (freed != HI_SUCCESS) {
        printf("[%s]-%d: MPP_FreeMem faild with %#x!\n", __func__, __LINE__, (unsigned)freed);
        /* Takes the place of the earlier result, so a caller can see an error although the overlay
           was filled. */
        return freed;
    }
    return result;
}
