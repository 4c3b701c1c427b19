// Cover pictures of the table: loaded only when their row comes into view, at most four at a
// time, and kept for the page's life so that paging back does not fetch them again.
import { getAccountScreenshotApi } from '../api'
import { imageDataUrl } from '../images'

const MAX_RUNNING = 4
const cache = new Map<string, Promise<string>>()
const waiting: (() => void)[] = []
let running = 0

function slot(): Promise<void> {
  if (running < MAX_RUNNING) {
    running++
    return Promise.resolve()
  }
  return new Promise((resolve) => waiting.push(resolve))
}
function release() {
  const next = waiting.shift()
  if (next) next()
  else running--
}

export function loadCover(accountId: string, screenshotId: string): Promise<string> {
  const key = `${accountId}/${screenshotId}`
  let hit = cache.get(key)
  if (!hit) {
    hit = slot().then(async () => {
      try {
        return imageDataUrl(await getAccountScreenshotApi(accountId, screenshotId))
      } finally {
        release()
      }
    })
    hit.catch(() => cache.delete(key))
    cache.set(key, hit)
  }
  return hit
}

export function dropCovers() {
  cache.clear()
}
