ALTER TABLE "public"."videos" ADD COLUMN IF NOT EXISTS "task_id" int4;
COMMENT ON COLUMN "public"."videos"."task_id" IS '任务计划Id';
