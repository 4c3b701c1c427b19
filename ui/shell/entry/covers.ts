// Cover art of the showcase account cards: six 640 × 360 abstract game scenes.
const palettes = [
  ['#1e3a8a', '#7c3aed', '#f59e0b'],
  ['#0f766e', '#0ea5e9', '#a7f3d0'],
  ['#7f1d1d', '#ea580c', '#fde68a'],
  ['#312e81', '#db2777', '#fbcfe8'],
  ['#064e3b', '#65a30d', '#fef08a'],
  ['#1f2937', '#2563eb', '#93c5fd'],
]

function coverSvg([deep, mid, light]: string[], index: number): string {
  const peaks = Array.from({ length: 6 }, (_, i) => {
    const x = i * 128 + ((index * 37) % 60)
    const h = 120 + ((i * 53 + index * 29) % 110)
    return `${x - 90},360 ${x},${360 - h} ${x + 90},360`
  })
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${deep}"/>` +
    `<stop offset="1" stop-color="${mid}"/></linearGradient>` +
    `<radialGradient id="s" cx="0.75" cy="0.25" r="0.5"><stop offset="0" stop-color="${light}" stop-opacity="0.9"/>` +
    `<stop offset="1" stop-color="${light}" stop-opacity="0"/></radialGradient></defs>` +
    `<rect width="640" height="360" fill="url(#g)"/><rect width="640" height="360" fill="url(#s)"/>` +
    peaks.map((p, i) => `<polygon points="${p}" fill="${deep}" fill-opacity="${0.35 + (i % 3) * 0.15}"/>`).join('') +
    `<circle cx="${480 - index * 20}" cy="90" r="34" fill="${light}" fill-opacity="0.85"/></svg>`
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`
}

export const showcaseCovers: string[] = palettes.map(coverSvg)
