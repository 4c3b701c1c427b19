// Manager over one saved account's screenshots: picture cache, add, replace,
// remove and move through the screenshot calls.
import { computed, reactive, watch } from 'vue'
import { toast } from 'vue-sonner'
import { useDeleteConfirm } from '@/core'
import { addAccountScreenshotApi, deleteAccountScreenshotApi, getAccountScreenshotApi, orderAccountScreenshotsApi } from './api'
import { imageDataUrl } from './images'
import { SCREENSHOT_PURPOSE_LABELS, isSingleScreenshotPurpose, movedOrder, replacedOrder, slotImages, type SlotImage } from './screenshots'
import type { AccountScreenshot, ImagePayload } from './types'

export function useAccountScreenshots(
  accountId: () => string | undefined,
  screenshots: () => AccountScreenshot[] | undefined,
  changed: () => unknown | Promise<unknown>,
) {
  // id → data URL; '' while loading.
  const cache = reactive(new Map<string, string>())
  const { confirmDelete } = useDeleteConfirm()

  const load = () => {
    const id = accountId()
    if (!id) return
    for (const shot of screenshots() ?? []) {
      if (cache.has(shot.id)) continue
      cache.set(shot.id, '')
      getAccountScreenshotApi(id, shot.id).then(
        (payload) => cache.set(shot.id, imageDataUrl(payload)),
        () => cache.delete(shot.id),
      )
    }
  }
  watch(() => [accountId(), screenshots()], load, { immediate: true, deep: true })

  const images = computed<SlotImage[]>(() =>
    slotImages(screenshots() ?? []).map((s) => ({ id: s.id, purpose: s.purpose, src: cache.get(s.id) || undefined })),
  )

  const upload = async (purpose: string, payload: ImagePayload) => {
    const id = accountId()
    if (!id) throw new Error('保存账号后可上传图片')
    const answer = await addAccountScreenshotApi(id, { ...payload, purpose })
    cache.set(answer.id, imageDataUrl(payload))
    return answer.id
  }

  const add = async (purpose: string, payloads: ImagePayload[]) => {
    try {
      for (const payload of payloads) await upload(purpose, payload)
    } finally {
      await changed()
    }
  }

  const replace = async (image: SlotImage, payload: ImagePayload) => {
    const id = accountId()
    try {
      if (isSingleScreenshotPurpose(image.purpose)) {
        await upload(image.purpose, payload)
      } else if (id) {
        const ids = (screenshots() ?? []).map((s) => s.id)
        const fresh = await upload(image.purpose, payload)
        await deleteAccountScreenshotApi(id, image.id)
        await orderAccountScreenshotsApi(id, replacedOrder(ids, image.id, fresh))
      }
    } finally {
      await changed()
    }
  }

  const remove = (image: SlotImage) => {
    const label = SCREENSHOT_PURPOSE_LABELS[image.purpose] ?? '截图'
    confirmDelete({
      title: '删除截图',
      content: `确认删除这张${label}？删除后无法恢复`,
      okText: '确认删除',
      onDelete: async () => {
        const id = accountId()
        if (!id) return
        await deleteAccountScreenshotApi(id, image.id)
        toast.success('图片已删除')
        await changed()
      },
    })
  }

  const move = async (image: SlotImage) => {
    const id = accountId()
    const order = movedOrder(screenshots() ?? [], image.id)
    if (!id || !order) return
    try {
      await orderAccountScreenshotsApi(id, order)
    } finally {
      await changed()
    }
  }

  return { images, add, replace, remove, move }
}
