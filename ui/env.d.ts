/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, any>
  export default component
}

interface ImportMetaEnv {
  /** Service origin of the desktop build (scheme, host and port). */
  readonly VITE_ORV_SERVICE_ORIGIN?: string
  readonly VITE_ORV_RELEASE_HISTORY_URL?: string
  readonly VITE_ORV_AGENT_DOWNLOAD_URL?: string
}

declare module 'node-forge'
