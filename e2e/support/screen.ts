// Screenshots of a private X server for failing window tests. Xvfb started with `-fbdir DIR` keeps
// its screen in DIR/Xvfb_screen0 as an XWD image; this turns it into a PNG next to it, so that a
// failure can say what the window showed.
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { crc32, deflateSync } from 'node:zlib'

export function saveScreen(fbdir: string, name: string): string | undefined {
  const source = join(fbdir, 'Xvfb_screen0')
  if (!existsSync(source)) return undefined
  const b = readFileSync(source)
  const field = (i: number) => b.readUInt32BE(i * 4)
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, colours] = [
    field(0),
    field(4),
    field(5),
    field(7),
    field(11),
    field(12),
    field(19),
  ]
  if (bitsPerPixel !== 32) return undefined
  const start = headerSize + colours * 12
  const row = width * 3 + 1
  const raw = Buffer.alloc(row * height)
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * 4
      const v = byteOrder === 0 ? b.readUInt32LE(at) : b.readUInt32BE(at)
      const o = y * row + 1 + x * 3
      raw[o] = (v >> 16) & 255
      raw[o + 1] = (v >> 8) & 255
      raw[o + 2] = v & 255
    }
  }
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type), data])
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const sum = Buffer.alloc(4)
    sum.writeUInt32BE(crc32(body) >>> 0)
    return Buffer.concat([len, body, sum])
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header[8] = 8
  header[9] = 2
  const file = join(fbdir, `${name}.png`)
  writeFileSync(
    file,
    Buffer.concat([
      Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
      chunk('IHDR', header),
      chunk('IDAT', deflateSync(raw)),
      chunk('IEND', Buffer.alloc(0)),
    ]),
  )
  return file
}
