// Places where the trading-platform layer plugs its parts into the catalogue
// pages (it registers them at start-up from its own views.ts).
import { shallowRef, type Component } from 'vue'

/**
 * Picker of synced platform games shown at the top of the new-game editor for
 * users with `platform.catalog.manage`. It emits `created` with the created
 * record ({ name, gameName?, status? }).
 */
export const syncedGamePicker = shallowRef<Component | null>(null)

/** The trading platforms' game directory opened by "螃蟹游戏": two-way `visible`, event `changed`. */
export const platformGameDirectory = shallowRef<Component | null>(null)

/** A prepared picture for upload (Base64 without prefix). */
export interface PreparedPicture {
  data: string
  mimeType: string
}

/**
 * The inventory's picture preparation (scaling and re-encoding before upload),
 * used by the attribute picture control; without it PNG, JPEG and WebP files go
 * up unchanged.
 */
export const attributePicturePreparer = shallowRef<((file: Blob) => Promise<PreparedPicture>) | null>(null)

export function registerCatalogExtensions(parts: {
  syncedGamePicker?: Component
  platformGameDirectory?: Component
  preparePicture?: (file: Blob) => Promise<PreparedPicture>
}) {
  if (parts.syncedGamePicker) syncedGamePicker.value = parts.syncedGamePicker
  if (parts.platformGameDirectory) platformGameDirectory.value = parts.platformGameDirectory
  if (parts.preparePicture) attributePicturePreparer.value = parts.preparePicture
}

/** Toast text after a game was created from a synced platform game. */
export function syncedGameCreatedText(record: { name?: string; gameName?: string; status?: string }): string {
  const name = record.gameName || record.name || ''
  return `已创建「${name}」${record.status === 'adapted' ? '' : '，适配完成后在「螃蟹游戏」标记已适配'}`
}
