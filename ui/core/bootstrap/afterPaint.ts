// Work that must not hold up the first page: it runs once the page has painted, that frame is
// over, and the browser is idle (or after `timeout` ms at the latest).

export function afterFirstPaint(work: () => void, timeout = 1000): void {
  if (typeof window === 'undefined' || typeof window.requestAnimationFrame !== 'function') {
    setTimeout(work, 0)
    return
  }
  const idle = () => {
    if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(() => work(), { timeout })
    else setTimeout(work, 0)
  }
  // The first callback runs before the frame that paints the page, the second before the next one.
  window.requestAnimationFrame(() => window.requestAnimationFrame(idle))
}
