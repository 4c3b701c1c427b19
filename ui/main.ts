// Entry module: router with its guard, session bootstrap, identity watch,
// the "auth-expired" listener, then the root component on #app.
// It carries only what the first page needs; pages, the signed-in layout and the kit's
// heavier parts load with the route that uses them.
import { createApp, createSSRApp } from 'vue'
import '@/kit/styles/index.css'
import App from './App.vue'
import { startInterface } from '@/core/bootstrap/startup'
import { authStatusConfirmed, authStatusSettled, prefetchAuthStatus } from '@/core/identity/authApi'
import { adoptEarlyAnswers, loadTransport } from '@/core/api/client'
import { afterFirstPaint } from '@/core/bootstrap/afterPaint'
import { keepEarlyInput } from '@/core/bootstrap/takeOver'

const SIGN_IN_PROBE_WAIT_MS = 200

// The sign-in page shows its form once the service answers; ask while its page loads (in a
// browser index.html has asked already).
const early = window as unknown as { __ORV_EARLY_ANSWERS__?: unknown }
adoptEarlyAnswers(early.__ORV_EARLY_ANSWERS__)
delete early.__ORV_EARLY_ANSWERS__
if (window.location.pathname === '/login') prefetchAuthStatus()

// A browser opening "/login" gets the sign-in page's markup with index.html (built with the
// interface; index.html drops it on other addresses). The app takes it over when its first render
// is that same page: the service has answered and no notice is due.
const mountPoint = document.getElementById('app')
const prerendered = mountPoint?.hasAttribute('data-prerendered') === true

function start() {
  const app = prerendered ? createSSRApp(App) : createApp(App)
  const router = startInterface(app)

  async function mount() {
    await authStatusSettled(SIGN_IN_PROBE_WAIT_MS)
    let handOver = () => {}
    if (prerendered && mountPoint) {
      await router.isReady().catch(() => {})
      const route = router.currentRoute.value
      const same = authStatusConfirmed() && route.name === 'login' && route.query.expired === undefined
      if (same) handOver = keepEarlyInput(mountPoint)
      else mountPoint.textContent = ''
    }
    app.mount('#app')
    mountPoint?.removeAttribute('data-prerendered')
    handOver()
  }
  // The sign-in page mounts once that answer is in (within a short wait), so that its first render
  // shows the form rather than a notice that it is still connecting.
  void mount()

  const whenPainted = () => afterFirstPaint(afterStart, 3000)
  router.isReady().then(whenPainted, whenPainted)
}

// Once the first page has painted and the page is idle, the client's HTTP library loads (the
// sign-in page got its first answers without it), and the web fonts: text shows at once in the
// system face and swaps to the web fonts when they arrive (font-display: swap).
function afterStart() {
  void loadTransport().catch(() => {})
  void import('@/kit/styles/fonts.css').catch(() => {})
}

// With the markup in place the page can paint its form now: the app starts once that frame is out
// (or after a short wait where no frame comes, as in a hidden tab).
if (prerendered && typeof window.requestAnimationFrame === 'function') {
  let started = false
  const startOnce = () => {
    if (started) return
    started = true
    start()
  }
  window.requestAnimationFrame(() => setTimeout(startOnce, 0))
  setTimeout(startOnce, 100)
} else {
  start()
}
