/* Draws the bundle icon and writes icons/: 32x32.png, 128x128.png,
 * 128x128@2x.png, icon.ico (16, 24, 32, 48, 64, 256) and icon.icns.
 * Not part of the build; rerun by hand when the icon changes:
 *   cc main.c -o icon-gen $(pkg-config --cflags --libs cairo) -lm && ./icon-gen ../../icons */
#include <cairo.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Draws one icon at several pixel sizes with cairo and writes it as loose PNG files and inside ICO
   and ICNS containers. render turns a size into PNG bytes held in a Buffer, and main lays out the
   containers in memory before write_file stores them. append does all the growing: cairo calls it
   while encoding, and the put helpers and main call it for header fields, so bytes land in call
   order. */
typedef struct {
    unsigned char* data;
    size_t size;
} Buffer;

/* The signature is the one cairo expects of a PNG stream writer, with the Buffer passed as
   closure. A Buffer must start as {NULL, 0}, because realloc on NULL then acts as the first
   allocation. */
static cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    Buffer* b = closure;
    b->data = realloc(b->data, b->size + length);
    memcpy(b->data + b->size, data, length);
    b->size += length;
    return CAIRO_STATUS_SUCCESS;
}

static Buffer render(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    /* Every measure below is a fraction of the side, so the drawing scales as a whole; at 128
       pixels the corner radius is 28.16. */
    double s = size, r = s * 0.22;
    /* rounded square with the brand gradient */
    cairo_new_sub_path(cr);
    /* Cairo's y axis points down, so these angles run clockwise from the top right corner.
       cairo_arc joins each arc to the previous point with a straight line, which forms the sides. */
    cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, s, s);
    cairo_pattern_add_color_stop_rgb(g, 0, 0x4f / 255.0, 0x46 / 255.0, 0xe5 / 255.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0x7c / 255.0, 0x3a / 255.0, 0xed / 255.0);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    /* an open ring with a dot: the "O" of the mark */
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, s * 0.11);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr, s * 0.5, s * 0.52, s * 0.24, -M_PI * 0.30, M_PI * 1.62);
    cairo_stroke(cr);
    /* cairo_stroke has cleared the path, so the dot starts a new one and is not joined to the
       ring. */
    cairo_arc(cr, s * 0.70, s * 0.27, s * 0.075, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    Buffer png = {NULL, 0};
    cairo_surface_write_to_png_stream(surface, append, &png);
    cairo_surface_destroy(surface);
    return png;
}

static void write_file(const char* dir, const char* name, const unsigned char* data, size_t size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(data, 1, size, f) != size) {
        perror(path);
        exit(1);
    }
    fclose(f);
}

static void put_le16(Buffer* b, unsigned v) {
    unsigned char x[2] = {v & 0xFF, (v >> 8) & 0xFF};
    append(b, x, 2);
}
static void put_le32(Buffer* b, unsigned long v) {
    unsigned char x[4] = {v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF};
    append(b, x, 4);
}
static void put_be32(Buffer* b, unsigned long v) {
    unsigned char x[4] = {(v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
    append(b, x, 4);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    Buffer p32 = render(32), p128 = render(128), p256 = render(256);
    write_file(dir, "32x32.png", p32.data, p32.size);
    write_file(dir, "128x128.png", p128.data, p128.size);
    write_file(dir, "128x128@2x.png", p256.data, p256.size);

    /* ICO with PNG images */
    const int ico_sizes[] = {16, 24, 32, 48, 64, 256};
    const int n = 6;
    Buffer images[6];
    for (int i = 0; i < n; i++) images[i] = render(ico_sizes[i]);
    Buffer ico = {NULL, 0};
    put_le16(&ico, 0);
    put_le16(&ico, 1);
    put_le16(&ico, n);
    /* Image data starts after the 6-byte header and one 16-byte entry per image, so with six
       images the first offset is 102. */
    unsigned long offset = 6 + 16 * n;
    for (int i = 0; i < n; i++) {
        /* Width and height have one byte each in ICO, and 0 stands for 256. */
        unsigned char wh[4] = {ico_sizes[i] >= 256 ? 0 : ico_sizes[i], ico_sizes[i] >= 256 ? 0 : ico_sizes[i], 0, 0};
        append(&ico, wh, 4);
        put_le16(&ico, 1);
        put_le16(&ico, 32);
        put_le32(&ico, images[i].size);
        put_le32(&ico, offset);
        offset += images[i].size;
    }
    /* The images must follow in directory order, since the offsets above were summed that way. */
    for (int i = 0; i < n; i++) append(&ico, images[i].data, images[i].size);
    write_file(dir, "icon.ico", ico.data, ico.size);

    /* ICNS with PNG entries */
    struct {
        const char* type;
        int size;
    } icns_entries[] = {{"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512}};
    Buffer body = {NULL, 0};
    for (size_t i = 0; i < sizeof icns_entries / sizeof icns_entries[0]; i++) {
        Buffer png = render(icns_entries[i].size);
        append(&body, (const unsigned char*)icns_entries[i].type, 4);
        /* An ICNS length is big-endian and counts its own 8 bytes of type and length as well as
           the data. */
        put_be32(&body, 8 + png.size);
        append(&body, png.data, png.size);
        free(png.data);
    }
    Buffer icns = {NULL, 0};
    append(&icns, (const unsigned char*)"icns", 4);
    put_be32(&icns, 8 + body.size);
    append(&icns, body.data, body.size);
    write_file(dir, "icon.icns", icns.data, icns.size);
    return 0;
}
