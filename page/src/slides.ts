// The carousel's slides as the branding describes them, and the styles of one slide.

export interface Slide {
  /** The message key of the caption. */
  name: string
  /** The picture under /swiper/. */
  image: string
  fontSize: number
  textColor: string
  width: number
  height: number
  /** The caption box inside the content box; "bottom" is carried but not used. */
  pos: { left: number; top: number; right: number; bottom?: number }
}

/** The content box: its size and the picture, centred, covering it. */
export function slideStyle(slide: Slide): Record<string, string> {
  return {
    width: `${slide.width}px`,
    height: `${slide.height}px`,
    backgroundImage: `url(${JSON.stringify('/swiper/' + encodeURI(slide.image))})`,
  }
}

/** The caption: left and top inside the box, as wide as right - left, in the slide's colour and size. */
export function captionStyle(slide: Slide): Record<string, string> {
  return {
    left: `${slide.pos.left}px`,
    top: `${slide.pos.top}px`,
    width: `${slide.pos.right - slide.pos.left}px`,
    color: slide.textColor,
    fontSize: `${slide.fontSize}px`,
  }
}
