// Installs a native application menu through the desktop host's menu commands.
import { Channel, invoke } from '../deps'
import { serializeNativeMenu, type NativeSubmenu } from '../nativeMenu'

let sequence = 0
let currentRid: number | null = null

async function closeMenu(rid: number) {
  try {
    await invoke('plugin:resources|close', { rid })
  } catch {
    // already gone
  }
}

/** Builds the menu; a build overtaken by a newer one closes its own menu. Failures are ignored. */
export async function installAppMenu(menu: NativeSubmenu[]): Promise<void> {
  const mine = ++sequence
  try {
    const { items, handlers } = serializeNativeMenu(menu)
    const channel = new Channel<string>((id) => handlers.get(id)?.())
    const rid = await invoke<number>('plugin:menu|new', { items, handler: channel })
    if (mine !== sequence) {
      await closeMenu(rid)
      return
    }
    await invoke('plugin:menu|set_as_app_menu', { rid })
    const previous = currentRid
    currentRid = rid
    if (previous !== null) await closeMenu(previous)
  } catch {
    // a menu that cannot be built leaves the previous one
  }
}
