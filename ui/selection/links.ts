// Links of the public selection site, built from its configured origin.
import { selectionSiteOrigin } from '@/core'

export function selectionPageLink(code: string): string {
  return `${selectionSiteOrigin()}/s/${encodeURIComponent(code)}`
}

export function selectionEntryLink(code: string, accessCode: string): string {
  return `${selectionPageLink(code)}/${encodeURIComponent(accessCode)}`
}

export function defaultBannerUrl(): string {
  return `${selectionSiteOrigin()}/selection/banner.webp`
}
