// Deployment settings of the interface.
import { isDesktopHost } from './host/bridge'

const DEFAULT_DESKTOP_SERVICE_ORIGIN = 'http://127.0.0.1:8080'

type SettingGlobals = {
  __ORV_SERVICE_ORIGIN__?: unknown
  __ORV_RELEASE_HISTORY_URL__?: unknown
  __ORV_AGENT_DOWNLOAD_URL__?: unknown
  __ORV_SELECTION_ORIGIN__?: unknown
}

function envString(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

function viteEnv(name: string): string {
  try {
    return envString((import.meta as any).env?.[name])
  } catch {
    return ''
  }
}

/**
 * The service origin of the desktop window. The host may announce it through the
 * page global `__ORV_SERVICE_ORIGIN__`; otherwise the build setting
 * VITE_ORV_SERVICE_ORIGIN applies, and last a loopback default.
 */
export function desktopServiceOrigin(): string {
  const fromHost = envString((globalThis as SettingGlobals).__ORV_SERVICE_ORIGIN__)
  const origin = fromHost || viteEnv('VITE_ORV_SERVICE_ORIGIN') || DEFAULT_DESKTOP_SERVICE_ORIGIN
  return origin.replace(/\/+$/, '')
}

/** Base URL of every service call: relative in a browser, absolute in the desktop window. */
export function apiBaseUrl(): string {
  return isDesktopHost() ? `${desktopServiceOrigin()}/api/v1` : '/api/v1'
}

export function releaseHistoryUrl(): string {
  return (
    envString((globalThis as SettingGlobals).__ORV_RELEASE_HISTORY_URL__) ||
    viteEnv('VITE_ORV_RELEASE_HISTORY_URL') ||
    'https://orvane.example.com/releases'
  )
}

export function agentDownloadUrl(): string {
  return (
    envString((globalThis as SettingGlobals).__ORV_AGENT_DOWNLOAD_URL__) ||
    viteEnv('VITE_ORV_AGENT_DOWNLOAD_URL') ||
    'https://orvane.example.com/agent'
  )
}

/** The public selection site's origin: page global, build setting, or the default. */
export function selectionSiteOrigin(): string {
  const origin =
    envString((globalThis as SettingGlobals).__ORV_SELECTION_ORIGIN__) ||
    viteEnv('VITE_ORV_SELECTION_ORIGIN') ||
    'https://orvane.example.com'
  return origin.replace(/\/+$/, '')
}

export const PRODUCT_NAME = 'Orvane号商工作台'
