#pragma once
// The PDFium calls the renderer binds at run time, declared here on their own:
// the types are opaque handles and the constants carry PDFium's values, so any
// library exporting these names with these signatures can be loaded.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;
typedef struct fpdf_form_handle_t__* FPDF_FORMHANDLE;
typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_BYTESTRING;
// Only the leading version member is read; callers pass a larger zeroed block.
typedef struct _FPDF_FORMFILLINFO {
  int version;
} FPDF_FORMFILLINFO;

// FPDF_GetLastError
#define FPDF_ERR_SUCCESS 0
#define FPDF_ERR_UNKNOWN 1
#define FPDF_ERR_FILE 2
#define FPDF_ERR_FORMAT 3
#define FPDF_ERR_PASSWORD 4
#define FPDF_ERR_SECURITY 5
#define FPDF_ERR_PAGE 6

// FPDF_RenderPageBitmap flags
#define FPDF_ANNOT 0x01
#define FPDF_GRAYSCALE 0x08
#define FPDF_RENDER_LIMITEDIMAGECACHE 0x200
#define FPDF_PRINTING 0x800

// FPDFBitmap_CreateEx formats
#define FPDFBitmap_BGRx 3
#define FPDFBitmap_BGRA 4

// FPDFPage_Flatten
#define FLAT_NORMALDISPLAY 0
#define FLAT_PRINT 1
#define FLATTEN_FAIL 0
#define FLATTEN_SUCCESS 1
#define FLATTEN_NOTHINGTODO 2

#if defined(__GNUC__)
#define TW_FPDF_EXPORT __attribute__((visibility("default")))
#else
#define TW_FPDF_EXPORT
#endif

TW_FPDF_EXPORT void FPDF_InitLibrary(void);
TW_FPDF_EXPORT void FPDF_DestroyLibrary(void);
TW_FPDF_EXPORT unsigned long FPDF_GetLastError(void);
TW_FPDF_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data_buf, size_t size, FPDF_BYTESTRING password);
TW_FPDF_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document);
TW_FPDF_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document);
TW_FPDF_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
TW_FPDF_EXPORT void FPDF_ClosePage(FPDF_PAGE page);
TW_FPDF_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page);
TW_FPDF_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page);
TW_FPDF_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride);
TW_FPDF_EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                             FPDF_DWORD color);
TW_FPDF_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);
TW_FPDF_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                          int size_y, int rotate, int flags);

TW_FPDF_EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, FPDF_FORMFILLINFO* formInfo);
TW_FPDF_EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE hHandle);
TW_FPDF_EXPORT void FORM_OnAfterLoadPage(FPDF_PAGE page, FPDF_FORMHANDLE hHandle);
TW_FPDF_EXPORT void FORM_OnBeforeClosePage(FPDF_PAGE page, FPDF_FORMHANDLE hHandle);
TW_FPDF_EXPORT int FPDFPage_Flatten(FPDF_PAGE page, int nFlag);

TW_FPDF_EXPORT FPDF_BOOL FPDF_VIEWERREF_GetPrintScaling(FPDF_DOCUMENT document);

#ifdef __cplusplus
}
#endif
