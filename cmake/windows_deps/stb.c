/* The one copy of stb's implementations the Windows build links (on Linux they
 * come from Debian's libstb): images, their resizing, rectangle packing and the
 * typeface reader. */
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_RECT_PACK_IMPLEMENTATION
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_rect_pack.h>
#include <stb_truetype.h>
