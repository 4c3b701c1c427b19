// Entry module: router with its guard, session bootstrap, identity watch,
// the "auth-expired" listener, then the root component on #app.
// It carries only what the first page needs; pages, the signed-in layout and the kit's
// heavier parts load with the route that uses them.
import { createApp } from 'vue'
import '@/kit/styles/index.css'
import App from './App.vue'
import { startInterface } from '@/core/bootstrap/startup'
import { authStatusSettled, prefetchAuthStatus } from '@/core/identity/authApi'
import { adoptEarlyAnswers, loadTransport } from '@/core/api/client'
import { afterFirstPaint } from '@/core/bootstrap/afterPaint'

const SIGN_IN_PROBE_WAIT_MS = 200

// The sign-in page shows its form once the service answers; ask while its page loads (in a
// browser index.html has asked already).
const early = window as unknown as { __ORV_EARLY_ANSWERS__?: unknown }
adoptEarlyAnswers(early.__ORV_EARLY_ANSWERS__)
delete early.__ORV_EARLY_ANSWERS__
if (window.location.pathname === '/login') prefetchAuthStatus()

const app = createApp(App)
const router = startInterface(app)
// The sign-in page mounts once that answer is in (within a short wait), so that its first render
// shows the form rather than a notice that it is still connecting.
void authStatusSettled(SIGN_IN_PROBE_WAIT_MS).then(() => app.mount('#app'))

// Once the first page has painted and the page is idle, the client's HTTP library loads (the
// sign-in page got its first answers without it), and the web fonts: text shows at once in the
// system face and swaps to the web fonts when they arrive (font-display: swap).
function afterStart() {
  void loadTransport().catch(() => {})
  void import('@/kit/styles/fonts.css').catch(() => {})
}
const whenPainted = () => afterFirstPaint(afterStart, 3000)
router.isReady().then(whenPainted, whenPainted)
