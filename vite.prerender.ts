// Build step: puts the sign-in page's markup into index.html (ui/prerender.ts renders it), so that a
// browser opening "/login" paints the form before the scripts have run. The entry module takes the
// markup over; index.html drops it wherever that page is not what the app will show.
import { createServer, type Alias, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

const MOUNT = '<div id="app"></div>'

// Style sheets have no part in the markup: the built page links its own.
const withoutStyles: Plugin = {
  name: 'orv-prerender-without-styles',
  enforce: 'pre',
  load(id) {
    if (/\.css($|\?)/.test(id) || /[?&]type=style/.test(id)) return ''
  },
}

async function renderMarkup(root: string, alias: Alias[] | Record<string, string>): Promise<string> {
  const server = await createServer({
    configFile: false,
    root,
    logLevel: 'error',
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, ws: false },
    optimizeDeps: { noDiscovery: true, include: [] },
    resolve: { alias },
    plugins: [withoutStyles, vue()],
  })
  try {
    const entry = (await server.ssrLoadModule('/prerender.ts')) as { renderSignInPage: () => Promise<string> }
    return await entry.renderSignInPage()
  } finally {
    await server.close()
  }
}

export function prerenderSignIn(): Plugin {
  let root = ''
  let alias: Alias[] | Record<string, string> = {}
  return {
    name: 'orv-prerender-sign-in',
    apply: 'build',
    configResolved(config) {
      root = config.root
      alias = config.resolve.alias
    },
    transformIndexHtml: {
      order: 'post',
      async handler(html) {
        if (!html.includes(MOUNT)) throw new Error('index.html has no empty mount element')
        const markup = await renderMarkup(root, alias)
        return html.replace(MOUNT, `<div id="app" data-prerendered="login">${markup}</div>`)
      },
    },
  }
}
