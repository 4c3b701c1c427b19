// The notice's block picture: a node of our own whose source is only ever a PNG, JPEG or WebP data URL.
import { Node, mergeAttributes } from '@tiptap/core'

const SAFE_SRC = /^data:image\/(png|jpeg|webp);base64,/

export const NoticeImage = Node.create({
  name: 'image',
  group: 'block',
  atom: true,
  draggable: true,
  addAttributes() {
    return {
      src: { default: null, parseHTML: (el) => (SAFE_SRC.test(el.getAttribute('src') ?? '') ? el.getAttribute('src') : null) },
      alt: { default: null },
      title: { default: null },
      width: { default: null },
      height: { default: null },
    }
  },
  parseHTML() {
    return [{ tag: 'img[src^="data:image/"]' }]
  },
  renderHTML({ HTMLAttributes }) {
    return ['img', mergeAttributes(HTMLAttributes, { class: 'max-w-full rounded' })]
  },
})

export function isSafeNoticeSrc(src: string): boolean {
  return SAFE_SRC.test(src)
}
