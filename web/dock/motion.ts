// Timings and curves of the dock's motion, and the one hook that animates a number per frame.
import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { cubicBezierAt, type Curve, type Edge } from "./shapes";

export interface Motion {
  duration: number;
  curve: Curve;
}

export const dockMotion = Object.freeze({
  railExpand: { duration: 520, curve: [0.22, 1, 0.36, 1] } as Motion,
  railCollapse: { duration: 440, curve: [0.32, 0, 0.2, 1] } as Motion,
  dockAttach: { duration: 280, curve: [0.16, 1, 0.3, 1] } as Motion,
  dockDetach: 240,
  dockDetachMotion: { duration: 240, curve: [0.2, 0.8, 0.2, 1] } as Motion,
  detailDismiss: 140,
  railHoverOpenDelay: 80,
  railHoverCloseDelay: 180,
  detailShowDelay: 180,
  detailExitDelay: 240,
  dragThreshold: 3,
});

export const railMotionFor = (_from: number, to: number): Motion => (to >= 1 ? dockMotion.railExpand : dockMotion.railCollapse);
export const attachMotionFor = (_from: number, to: number): Motion => (to >= 1 ? dockMotion.dockAttach : dockMotion.dockDetachMotion);

/** False when the system asks for reduced motion. */
export function motionAllowed(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return true;
  return !window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** The value of an animation from `from` to `to` after `elapsed` ms. */
export function animatedAt(from: number, to: number, motion: Motion, elapsed: number): number {
  const t = motion.duration <= 0 ? 1 : Math.min(1, elapsed / motion.duration);
  return from + (to - from) * cubicBezierAt(motion.curve, t);
}

/**
 * A number that moves toward its target, one frame loop at a time: a new target starts from
 * where the value is now. The loop stops at the target and hands it to `done`.
 *
 * The clock starts when the target changes, so the first frame already moves, and each frame's
 * value is rendered inside that frame's callback: left to the renderer's own scheduling it would
 * reach the screen one frame late.
 */
export function useAnimatedValue(
  target: number,
  motionFor: (from: number, to: number) => Motion,
  done?: (value: number) => void,
): number {
  const [value, setValue] = useState(target);
  const current = useRef(target);
  const doneRef = useRef(done);
  doneRef.current = done;

  useEffect(() => {
    const from = current.current;
    if (from === target) {
      doneRef.current?.(target);
      return;
    }
    const motion = motionFor(from, target);
    const start = performance.now();
    let handle = 0;
    const step = (now: number) => {
      const elapsed = Math.max(0, now - start);
      const v = elapsed >= motion.duration ? target : animatedAt(from, target, motion, elapsed);
      current.current = v;
      flushSync(() => setValue(v));
      if (v === target) doneRef.current?.(target);
      else handle = requestAnimationFrame(step);
    };
    handle = requestAnimationFrame(step);
    return () => cancelAnimationFrame(handle);
    // motionFor is a module-level chooser; only the target restarts the loop.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target]);

  return value;
}

/** How a rail that is not present yet sits: a floating rail shrinks, a docked one slides out. */
export function enterTransform(docked: boolean, edge: Edge, thickness: number): { transform: string; opacity: number } {
  if (!docked) return { transform: "scale(0.92)", opacity: 0 };
  switch (edge) {
    case "left":
      return { transform: `translateX(${-thickness}px)`, opacity: 1 };
    case "right":
      return { transform: `translateX(${thickness}px)`, opacity: 1 };
    case "top":
      return { transform: `translateY(${-thickness}px)`, opacity: 1 };
    default:
      return { transform: `translateY(${thickness}px)`, opacity: 1 };
  }
}
