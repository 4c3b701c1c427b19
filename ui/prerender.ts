// Renders the sign-in page to markup while the interface is built (see vite.prerender.ts).
// index.html carries this markup, so that a browser opening "/login" paints the form with the page
// itself; the entry module then takes the markup over (hydration) instead of building it again.
// The page is rendered as it first shows: the service has answered and the platform profile is the
// default one (its own values arrive after the takeover, as in any first render).
import { createSSRApp } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { createMemoryHistory } from 'vue-router'
import App from './App.vue'
import { createAppRouter } from '@/core/bootstrap/startup'

export async function renderSignInPage(): Promise<string> {
  const app = createSSRApp(App)
  // A failure while rendering fails the build rather than leaving half a page in index.html.
  const errors: unknown[] = []
  app.config.errorHandler = (error) => {
    errors.push(error)
  }
  const router = createAppRouter(createMemoryHistory())
  app.use(router)
  await router.push('/login')
  await router.isReady()
  const markup = await renderToString(app)
  if (errors.length > 0) throw errors[0]
  return markup
}
